// WWAN page: the password field is only sent with a user name, so it stays
// disabled (and so out of the form) while the user name is empty.
"use strict";

(function () {
    function usernameHandler() {
        var username = document.getElementById("username");
        var password = document.getElementById("password");
        if (!username || !password) return;
        var empty = username.value === "";
        password.disabled = empty;
        if (empty) password.value = "";
    }
    window.usernameHandler = usernameHandler;

    function start() {
        // A browser that restores the form after "back" keeps the user name.
        usernameHandler();
    }
    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", start);
    } else {
        start();
    }
    window.addEventListener("pageshow", start);
})();
