// The VPN page: the authentication fields follow the chosen method, and a
// set-up shows the script's progress lines in an overlay. The progress socket
// is opened before the form is posted: the server streams a set-up only to a
// socket that is already waiting.
"use strict";

(function () {
    function byId(id) {
        return document.getElementById(id);
    }

    window.authTypeSelect = function () {
        var select = byId("auth_type");
        if (!select) return;
        var cert = select.value === "cert";
        byId("userpass").style.display = cert ? "none" : "";
        byId("certkey").style.display = cert ? "" : "none";
    };

    function progress() {
        return {
            overlay: byId("vpn_progress_overlay"),
            title: byId("vpn_progress_title"),
            text: byId("vpn_progress_text").querySelector("p"),
            close: byId("vpn_progress_close"),
        };
    }

    function addLine(text) {
        var p = progress();
        p.text.textContent += text;
        var box = byId("vpn_progress_text");
        box.scrollTop = box.scrollHeight;
    }

    function setDone(ok, message) {
        var p = progress();
        p.title.textContent = ok ? "設定が完了しました" : "設定できませんでした";
        if (message) addLine((p.text.textContent && !/\n$/.test(p.text.textContent) ? "\n" : "") + message + "\n");
        p.close.disabled = false;
        p.close.classList.remove("disabled");
        p.close.focus();
    }

    // The error text of a refused set-up: JSON {"error": ...} or plain text.
    function errorText(resp) {
        return resp.text().then(function (body) {
            try {
                var parsed = JSON.parse(body);
                if (parsed && typeof parsed.error === "string") return parsed.error;
            } catch (e) {
                // not JSON: the multipart reader answers in plain text
            }
            return body || "HTTP " + resp.status;
        });
    }

    function openSocket() {
        var scheme = location.protocol === "https:" ? "wss:" : "ws:";
        var url = scheme + "//" + location.host + location.pathname.replace(/[^/]*$/, "") + "vpn_ws";
        return new Promise(function (resolve, reject) {
            var ws = new WebSocket(url);
            ws.onopen = function () {
                resolve(ws);
            };
            ws.onerror = function () {
                reject(new Error("WebSocket"));
            };
        });
    }

    function startSetup(form) {
        var p = progress();
        p.title.textContent = "接続中...";
        p.text.textContent = "";
        p.close.disabled = true;
        p.close.classList.add("disabled");
        p.overlay.classList.add("active");
        var body = new FormData(form);
        openSocket()
            .then(function (ws) {
                ws.onmessage = function (ev) {
                    if (typeof ev.data === "string") addLine(ev.data);
                };
                return fetch(form.getAttribute("action"), {
                    method: "POST",
                    body: body,
                    credentials: "same-origin",
                }).then(function (resp) {
                    if (resp.ok) return setDone(true);
                    return errorText(resp).then(function (text) {
                        ws.close();
                        setDone(false, text);
                    });
                });
            })
            .catch(function () {
                setDone(false, "サーバーに接続できませんでした");
            });
    }

    function start() {
        window.authTypeSelect();
        var form = document.querySelector("form.vpn_post");
        if (form) {
            form.addEventListener("submit", function (ev) {
                ev.preventDefault();
                startSetup(form);
            });
        }
        var close = byId("vpn_progress_close");
        if (close) {
            close.addEventListener("click", function () {
                byId("vpn_progress_overlay").classList.remove("active");
                location.reload();
            });
        }
    }

    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", start);
    } else {
        start();
    }
})();
