// Customisation section of the settings page: the favicon help, the size
// check of the uploads, and a confirmation before the destructive buttons.
"use strict";

(function () {
    var MAX_UPLOAD_BYTES = 3 * 1024 * 1024;

    function overlay() {
        return document.getElementById("setting_cusomize_overlay");
    }

    window.open_about_favicon = function () {
        var o = overlay();
        if (o) o.classList.remove("hiddenfield");
    };

    window.close_about_favicon = function () {
        var o = overlay();
        if (o) o.classList.add("hiddenfield");
    };

    // A click on the dimmed background closes the help as well.
    var o = overlay();
    if (o) {
        o.addEventListener("click", function (ev) {
            if (ev.target === o) window.close_about_favicon();
        });
    }

    // The server refuses a larger file only after the whole upload; telling
    // the user before sending saves the wait.
    document.querySelectorAll('form.customize_post input[type="file"]').forEach(function (input) {
        input.addEventListener("change", function () {
            var file = input.files && input.files[0];
            if (file && file.size > MAX_UPLOAD_BYTES) {
                window.alert("ファイルサイズが 3MB を超えています: " + file.name);
                input.value = "";
            }
        });
    });

    var CONFIRMATIONS = {
        "./settings_customize_reset": "カスタマイズをデフォルトに戻してもよろしいですか？",
        "./settings_customize_disable":
            "カスタマイズ機能を無効にしてもよろしいですか？この画面から元に戻すことはできません。",
    };
    Object.keys(CONFIRMATIONS).forEach(function (action) {
        var button = document.querySelector('button[formaction="' + action + '"]');
        if (!button) return;
        button.addEventListener("click", function (ev) {
            if (!window.confirm(CONFIRMATIONS[action])) ev.preventDefault();
        });
    });
})();
