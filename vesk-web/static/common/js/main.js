// Shared behaviour of every framed page: the network status bar in the header,
// the loading overlay, and the form hooks the pages call from their mark-up.
"use strict";

(function () {
    var STATUS_INTERVAL_MS = 30000;

    function loadingOverlay() {
        return document.getElementById("loading");
    }

    function showLoading(text) {
        var overlay = loadingOverlay();
        if (!overlay) return;
        if (text !== undefined) {
            var p = overlay.querySelector("p");
            if (p) p.textContent = text;
        }
        overlay.classList.add("active");
    }

    function hideLoading() {
        var overlay = loadingOverlay();
        if (overlay) overlay.classList.remove("active");
    }

    function refreshStatusBar() {
        var target = document.querySelector('div[name="nwstats"]');
        if (!target) return;
        fetch("./nwstatbar", { credentials: "same-origin", cache: "no-store" })
            .then(function (resp) {
                if (!resp.ok || resp.redirected) throw new Error("status " + resp.status);
                return resp.text();
            })
            .then(function (html) {
                target.innerHTML = html;
            })
            .catch(function () {
                // The bar is informative only; keep what it showed before.
            });
    }

    // Pages call these from their mark-up ("return onsubmitHandler()"). A page
    // script loaded before this one may bring its own; that one stays.
    if (typeof window.onsubmitHandler !== "function") {
        window.onsubmitHandler = function () {
            showLoading();
            return true;
        };
    }
    if (typeof window.deleteHandler !== "function") {
        window.deleteHandler = function () {
            if (!window.confirm("削除してもよろしいですか？")) {
                // Mark-up calls this as onclick="deleteHandler()", which drops
                // the result: stop the click's submission here.
                if (window.event) window.event.preventDefault();
                return false;
            }
            showLoading();
            return true;
        };
    }

    window.vesk = { showLoading: showLoading, hideLoading: hideLoading, refreshStatusBar: refreshStatusBar };

    // A page restored from the back-forward cache must not stay covered.
    window.addEventListener("pageshow", hideLoading);

    function start() {
        refreshStatusBar();
        window.setInterval(refreshStatusBar, STATUS_INTERVAL_MS);
    }
    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", start);
    } else {
        start();
    }
})();
