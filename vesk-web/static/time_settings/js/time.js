// Time page: fills the clock-setting form from this computer's clock, adds NTP
// server rows, and checks that every server entry is a "pool" or "server"
// directive before the form goes out.
"use strict";

(function () {
    var SERVER_PATTERN = /^(pool|server)(\s|$)/;
    var ALERT_TEXT = "サーバーは 'pool' か 'server' ではじめる必要があります。";

    function showLoading() {
        if (window.vesk) window.vesk.showLoading();
    }

    // The submit event that is being handled, if any.
    function currentEvent() {
        return window.event && window.event.type === "submit" ? window.event : null;
    }

    // Empty rows are removed by the device; anything else must be a directive.
    function serversValid(form) {
        var valid = true;
        Array.prototype.forEach.call(form.querySelectorAll("input.ntp_server_input"), function (input) {
            var value = input.value.trim();
            var ok = value === "" || SERVER_PATTERN.test(value);
            var alert = input.parentNode.querySelector("p.alert");
            if (alert) alert.classList.toggle("hiddenfield", ok);
            if (!ok) valid = false;
        });
        return valid;
    }

    window.onsubmitHandler = function () {
        var ev = currentEvent();
        var form = ev ? ev.target : null;
        var submitter = ev ? ev.submitter : null;
        var reset = submitter && submitter.getAttribute("formaction") === "./time_ntp_reset";
        if (form && !reset && !serversValid(form)) return false;
        showLoading();
        return true;
    };

    // Seconds since 1970 by this computer's clock.
    window.getTime = function () {
        var input = document.getElementById("time_sync_ts");
        if (input) input.value = String(Math.floor(Date.now() / 1000));
        return true;
    };

    window.deleteHandler = function () {
        if (!window.confirm("NTP 設定をデフォルトに戻してもよろしいですか？")) {
            if (window.event) window.event.preventDefault();
            return false;
        }
        return true;
    };

    function nextIndex(list) {
        var n = 0;
        Array.prototype.forEach.call(list.querySelectorAll("input.ntp_server_input"), function (input) {
            var m = /^ntp_server_(\d+)$/.exec(input.id);
            if (m) n = Math.max(n, Number(m[1]) + 1);
        });
        return n;
    }

    function addServerRow() {
        var list = document.getElementById("ntp_server_list");
        if (!list) return;
        var li = document.createElement("li");
        var input = document.createElement("input");
        input.type = "text";
        input.id = "ntp_server_" + nextIndex(list);
        input.name = "servers";
        input.className = "ntp_server_input";
        var alert = document.createElement("p");
        alert.className = "alert hiddenfield";
        alert.textContent = ALERT_TEXT;
        li.appendChild(input);
        li.appendChild(alert);
        list.appendChild(li);
        input.focus();
    }

    function start() {
        var add = document.getElementById("add_ntp_server");
        if (add) add.addEventListener("click", addServerRow);
    }
    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", start);
    } else {
        start();
    }
})();
