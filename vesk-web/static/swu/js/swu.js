// The software-update page: each form opens a session on ./swu_ws instead of
// being posted, and the overlay shows the update tool's lines as they come.
"use strict";

(function () {
    // Upload pieces, and how much may wait in the socket's buffer before we
    // stop reading the file: the tool takes the image at its own pace.
    var CHUNK_BYTES = 256 * 1024;
    var MAX_BUFFERED = 4 * 1024 * 1024;
    var EXITED = "swupdate exited";
    // The socket says only that the tool has ended, not how: its own lines
    // say that. The last line with a verdict counts, so that a step that
    // failed and was retried does not mark an update that went through.
    var FAILED_LINE = /\bfail(?:ed|ure|s)?\b|失敗/i;
    var SUCCEEDED_LINE = /\bsuccess(?:ful|fully)?\b|\bsucceeded\b|成功|完了/i;

    function el(id) {
        return document.getElementById(id);
    }

    function socketUrl() {
        var url = new URL("./swu_ws", window.location.href);
        url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
        return url.href;
    }

    function setText(id, text) {
        el(id).textContent = text;
    }

    function openOverlay(title) {
        setText("swu_progress_title", title);
        setText("swu_progress_upload", "");
        setText("swu_progress_text", "");
        setText("swu_progress_status", "");
        el("swu_progress_status").classList.remove("failed");
        el("swu_progress_loader").style.display = "";
        var close = el("swu_progress_close");
        close.disabled = true;
        close.classList.add("disabled");
        el("swu_progress_overlay").classList.add("active");
    }

    function finish(status, failed) {
        el("swu_progress_loader").style.display = "none";
        setText("swu_progress_status", status);
        el("swu_progress_status").classList.toggle("failed", !!failed);
        var close = el("swu_progress_close");
        close.disabled = false;
        close.classList.remove("disabled");
        close.focus();
    }

    function appendLine(text) {
        var out = el("swu_progress_text");
        out.appendChild(document.createTextNode(text.endsWith("\n") ? text : text + "\n"));
        out.scrollTop = out.scrollHeight;
    }

    function formatBytes(n) {
        if (n >= 1024 * 1024) return (n / (1024 * 1024)).toFixed(1) + " MiB";
        if (n >= 1024) return (n / 1024).toFixed(1) + " KiB";
        return n + " B";
    }

    // Shows how much of the file has left the browser. What was handed to the
    // socket and is still in its buffer has not: counting it would show 100 %
    // while megabytes wait, and then nothing until the tool speaks. `after`
    // is what was handed behind the file (its end mark), sent after it.
    function showUpload(ws, file, handed, after) {
        if (file.size === 0) {
            setText("swu_progress_upload", "アップロード: 0 B");
            return;
        }
        var left = Math.min(handed, Math.max(0, handed + after - ws.bufferedAmount));
        var text = "アップロード: " + formatBytes(left) + " / " + formatBytes(file.size) +
            " (" + Math.floor((left * 100) / file.size) + "%)";
        if (el("swu_progress_upload").textContent !== text) setText("swu_progress_upload", text);
    }

    // Resolves once the socket's buffer holds less than `most` bytes, or the
    // socket is no longer open; `progress` is called at each look. The buffer
    // only empties as the network takes it, so it is looked at again shortly.
    function waitForBuffered(ws, most, progress) {
        return new Promise(function (resolve) {
            (function check() {
                progress();
                if (ws.readyState !== WebSocket.OPEN || ws.bufferedAmount < most) resolve();
                else window.setTimeout(check, 20);
            })();
        });
    }

    async function sendFile(ws, file) {
        var handed = 0;
        var shown = function () {
            showUpload(ws, file, handed, 0);
        };
        while (handed < file.size) {
            if (ws.readyState !== WebSocket.OPEN) return;
            var end = Math.min(handed + CHUNK_BYTES, file.size);
            var piece = await file.slice(handed, end).arrayBuffer();
            await waitForBuffered(ws, MAX_BUFFERED, shown);
            if (ws.readyState !== WebSocket.OPEN) return;
            ws.send(piece);
            handed = end;
            shown();
        }
        var mark = "END_OF_FILE";
        ws.send(mark);
        // The last stretch: 100 % once the file's last byte has left.
        await waitForBuffered(ws, mark.length + 1, function () {
            showUpload(ws, file, handed, mark.length);
        });
    }

    // Whether closing the overlay reloads the page: after an installation
    // the versions shown may have changed.
    var reloadOnClose = false;

    // Runs one session: `begin` sends what the mode needs once the socket is
    // open. `titles` are the dialog's title while it runs and, for an
    // installation, once it has ended: failed, ended, or cut (the connection
    // was lost before the tool had ended: the update goes on without us). A
    // session without them only shows what it receives.
    function session(titles, begin, onMessage) {
        var install = titles.failed !== undefined;
        openOverlay(titles.running);
        reloadOnClose = install;
        var opened = false;
        var exited = false;
        var received = false;
        var failed = false;
        var ws = new WebSocket(socketUrl());
        ws.binaryType = "arraybuffer";
        ws.onopen = function () {
            opened = true;
            begin(ws).catch(function (err) {
                appendLine("ファイルを読み込めませんでした: " + err);
                ws.close();
            });
        };
        ws.onmessage = function (event) {
            if (typeof event.data !== "string") return;
            received = true;
            if (event.data === EXITED) {
                exited = true;
                return;
            }
            if (FAILED_LINE.test(event.data)) failed = true;
            else if (SUCCEEDED_LINE.test(event.data)) failed = false;
            onMessage(event.data);
        };
        ws.onclose = function (event) {
            if (!install) {
                finish(received ? "" : "接続が終了しました。");
            } else if (!opened) {
                // Refused before anything was sent: the session may have
                // ended, or the server be gone.
                setText("swu_progress_title", titles.failed);
                finish("サーバーに接続できませんでした。", true);
            } else if (!exited && !event.wasClean) {
                setText("swu_progress_title", titles.cut);
                finish("接続が切れました。");
            } else if (failed || !exited) {
                // Closed by the server without the tool's end: it refused
                // what it was given, or the tool could not be run.
                setText("swu_progress_title", titles.failed);
                finish("インストールに失敗しました。", true);
            } else {
                setText("swu_progress_title", titles.ended);
                finish("インストール処理が終了しました。");
            }
        };
    }

    function installFile(form) {
        var input = form.querySelector('input[type="file"]');
        var file = input && input.files && input.files[0];
        if (!file) {
            window.alert("SWU ファイルを選択してください。");
            return;
        }
        var name = ": " + file.name;
        session({
            running: "SWU ファイルをインストールしています" + name,
            failed: "SWU ファイルをインストールできませんでした" + name,
            ended: "SWU ファイルのインストール処理が終了しました" + name,
            cut: "SWU ファイルのインストール結果を受け取れませんでした" + name,
        }, function (ws) {
            ws.send("file");
            return sendFile(ws, file);
        }, appendLine);
    }

    function installUrl(form) {
        var urls = form.querySelector('input[name="url"]').value.trim();
        if (!urls) {
            window.alert("SWU URL を入力してください。");
            return;
        }
        session({
            running: "SWU URL からインストールしています",
            failed: "SWU URL からインストールできませんでした",
            ended: "SWU URL からのインストール処理が終了しました",
            cut: "SWU URL からのインストール結果を受け取れませんでした",
        }, function (ws) {
            ws.send("url");
            ws.send(urls);
            ws.send("END");
            return Promise.resolve();
        }, appendLine);
    }

    function latestLog() {
        session({running: "最新のインストールログ"}, function (ws) {
            ws.send("latest_log");
            return Promise.resolve();
        }, function (text) {
            setText("swu_progress_text", text);
        });
    }

    function start() {
        document.querySelectorAll("form.swu_post").forEach(function (form) {
            form.addEventListener("submit", function (event) {
                event.preventDefault();
                var action = form.getAttribute("action");
                if (action === "./swu_install_file") installFile(form);
                else if (action === "./swu_install_url") installUrl(form);
                else if (action === "./swu_latest_log") latestLog();
            });
        });
        el("swu_progress_close").addEventListener("click", function () {
            el("swu_progress_overlay").classList.remove("active");
            if (reloadOnClose) window.location.reload();
        });
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
