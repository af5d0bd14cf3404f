// The software-update page: each form opens a session on ./swu_ws instead of
// being posted, and the overlay shows the update tool's lines as they come.
"use strict";

(function () {
    // Upload pieces, and how much may wait in the socket's buffer before we
    // stop reading the file: the tool takes the image at its own pace.
    var CHUNK_BYTES = 256 * 1024;
    var MAX_BUFFERED = 4 * 1024 * 1024;
    var EXITED = "swupdate exited";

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
        el("swu_progress_loader").style.display = "";
        var close = el("swu_progress_close");
        close.disabled = true;
        close.classList.add("disabled");
        el("swu_progress_overlay").classList.add("active");
    }

    function finish(status) {
        el("swu_progress_loader").style.display = "none";
        setText("swu_progress_status", status);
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

    function waitForRoom(ws) {
        return new Promise(function (resolve) {
            (function check() {
                if (ws.readyState !== WebSocket.OPEN || ws.bufferedAmount < MAX_BUFFERED) resolve();
                else window.setTimeout(check, 20);
            })();
        });
    }

    async function sendFile(ws, file) {
        var sent = 0;
        while (sent < file.size) {
            if (ws.readyState !== WebSocket.OPEN) return;
            var end = Math.min(sent + CHUNK_BYTES, file.size);
            var piece = await file.slice(sent, end).arrayBuffer();
            await waitForRoom(ws);
            if (ws.readyState !== WebSocket.OPEN) return;
            ws.send(piece);
            sent = end;
            setText("swu_progress_upload", "アップロード: " + formatBytes(sent) + " / " +
                formatBytes(file.size) + " (" + Math.floor((sent * 100) / (file.size || 1)) + "%)");
        }
        ws.send("END_OF_FILE");
        if (file.size === 0) setText("swu_progress_upload", "アップロード: 0 B");
    }

    // Whether closing the overlay reloads the page: after an installation
    // the versions shown may have changed.
    var reloadOnClose = false;

    // Runs one session: `begin` sends what the mode needs once the socket is
    // open; `install` tells whether the session installs.
    function session(title, install, begin, onMessage) {
        openOverlay(title);
        reloadOnClose = install;
        var exited = false;
        var received = false;
        var ws = new WebSocket(socketUrl());
        ws.binaryType = "arraybuffer";
        ws.onopen = function () {
            begin(ws).catch(function (err) {
                appendLine("ファイルを読み込めませんでした: " + err);
                ws.close();
            });
        };
        ws.onmessage = function (event) {
            if (typeof event.data !== "string") return;
            received = true;
            if (event.data === EXITED) exited = true;
            else onMessage(event.data);
        };
        ws.onclose = function () {
            if (exited) finish("インストール処理が終了しました。");
            else if (install || !received) finish("接続が終了しました。");
            else finish("");
        };
    }

    function installFile(form) {
        var input = form.querySelector('input[type="file"]');
        var file = input && input.files && input.files[0];
        if (!file) {
            window.alert("SWU ファイルを選択してください。");
            return;
        }
        session("SWU ファイルをインストールしています: " + file.name, true, function (ws) {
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
        session("SWU URL からインストールしています", true, function (ws) {
            ws.send("url");
            ws.send(urls);
            ws.send("END");
            return Promise.resolve();
        }, appendLine);
    }

    function latestLog() {
        session("最新のインストールログ", false, function (ws) {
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
