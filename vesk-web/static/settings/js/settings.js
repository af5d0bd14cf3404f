// Settings page: copying a REST token id to the clipboard.
"use strict";

(function () {
    var COPIED_MS = 1500;

    // The page is served over HTTPS, so the clipboard API is normally there;
    // an older browser gets the selection-and-copy route instead.
    function copyText(text) {
        if (navigator.clipboard && window.isSecureContext) {
            return navigator.clipboard.writeText(text);
        }
        return new Promise(function (resolve, reject) {
            var area = document.createElement("textarea");
            area.value = text;
            area.setAttribute("readonly", "");
            area.style.position = "fixed";
            area.style.top = "-1000px";
            document.body.appendChild(area);
            area.select();
            var ok = false;
            try {
                ok = document.execCommand("copy");
            } catch (e) {
                ok = false;
            }
            document.body.removeChild(area);
            if (ok) resolve();
            else reject(new Error("copy refused"));
        });
    }

    window.onCopyHandler = function (link, tokenId) {
        // The link sits in the row's label: the click must not also pick the row.
        if (window.event) window.event.preventDefault();
        var shown = link.textContent;
        copyText(tokenId).then(
            function () {
                link.textContent = "✅";
                link.title = "コピーしました";
            },
            function () {
                link.textContent = "❌";
                link.title = "コピーできませんでした";
            }
        ).then(function () {
            window.setTimeout(function () {
                link.textContent = shown;
                link.title = "コピー";
            }, COPIED_MS);
        });
    };

    document.querySelectorAll("a.copy").forEach(function (link) {
        link.addEventListener("keydown", function (ev) {
            if (ev.key === "Enter" || ev.key === " ") link.click();
        });
    });
})();
