// Factory reset from the settings page: the form does not post; after a
// confirmation it opens the reset WebSocket and shows the script's output in
// the log overlay until the server closes the connection.
"use strict";

(function () {
    var EXITED = "reset default exited";
    var ERROR_PREFIX = "Error reset default: ";

    function el(id) {
        return document.getElementById(id);
    }

    function socketUrl() {
        var scheme = location.protocol === "https:" ? "wss:" : "ws:";
        var dir = location.pathname.replace(/[^/]*$/, "");
        return scheme + "//" + location.host + dir + "settings_reset_default_ws";
    }

    function append(text) {
        var area = el("reset_default_log_text");
        if (!area) return;
        area.value += text.endsWith("\n") ? text : text + "\n";
        area.scrollTop = area.scrollHeight;
    }

    // The title says how it ended, as the update dialog's does.
    var TITLES = {
        running: "ユーザー設定とユーザーデータを削除しています",
        ended: "ユーザー設定とユーザーデータの削除が完了しました",
        failed: "ユーザー設定とユーザーデータを削除できませんでした",
        cut: "ユーザー設定とユーザーデータの削除結果を受け取れませんでした",
    };

    function finish(status, title) {
        el("reset_default_log_title").textContent = TITLES[title];
        var loader = el("reset_default_log_loader");
        if (loader) loader.style.display = "none";
        if (status !== undefined && el("reset_default_log_status"))
            el("reset_default_log_status").textContent = status;
        var close = el("reset_default_log_close");
        if (close) close.disabled = false;
    }

    function start() {
        var overlay = el("reset_default_log_overlay");
        if (overlay) overlay.classList.remove("hiddenfield");
        el("reset_default_log_title").textContent = TITLES.running;
        el("reset_default_log_text").value = "";
        el("reset_default_log_status").textContent = "";
        el("reset_default_log_close").disabled = true;
        var loader = el("reset_default_log_loader");
        if (loader) loader.style.display = "";

        var outcome, title = "cut";
        var ws = new WebSocket(socketUrl());
        ws.onmessage = function (ev) {
            var text = String(ev.data);
            if (text === EXITED) {
                outcome = "削除が完了しました。Zundrel は自動的に再起動します。";
                title = "ended";
            } else if (text.indexOf(ERROR_PREFIX) === 0) {
                outcome = "削除できませんでした。";
                title = "failed";
                append(text.substring(ERROR_PREFIX.length));
            } else {
                append(text);
            }
        };
        ws.onclose = function () {
            finish(outcome || "接続が切れました。", title);
        };
    }

    function init() {
        var form = document.querySelector("form.reset_default_post");
        if (form) {
            form.addEventListener("submit", function (ev) {
                ev.preventDefault();
                if (window.confirm("ユーザー設定とユーザーデータを削除してもよろしいですか？")) start();
            });
        }
        var close = el("reset_default_log_close");
        if (close) {
            close.addEventListener("click", function () {
                var overlay = el("reset_default_log_overlay");
                if (overlay) overlay.classList.add("hiddenfield");
            });
        }
    }

    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", init);
    } else {
        init();
    }
})();
