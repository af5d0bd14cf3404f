// Container list: the start and stop buttons follow the selected container's
// state, and a start or stop shows the loading overlay while it runs.
"use strict";

(function () {
    function selected() {
        return document.querySelector("input.container_radio:checked");
    }

    function setEnabled(button, enabled) {
        if (!button) return;
        button.disabled = !enabled;
        button.classList.toggle("disabled", !enabled);
    }

    var STOPPED = ["exited", "created", "stopped", "configured"];

    // Starting a running container, or stopping a stopped one, does nothing.
    window.containerSelect = function () {
        var radio = selected();
        if (!radio) return;
        var state = radio.getAttribute("data-state");
        var stop = document.getElementById("container_stop_button");
        var stoppable = STOPPED.indexOf(state) < 0;
        setEnabled(document.getElementById("container_start_button"), state !== "running");
        setEnabled(stop, stoppable);
        if (stop) stop.classList.toggle("delete", stoppable);
    };

    window.onsubmitHandler = function () {
        var submitter = window.event && window.event.submitter;
        // The log is an ordinary page load: no overlay to take down again.
        if (submitter && submitter.id === "container_log_button") return true;
        if (window.vesk) window.vesk.showLoading();
        return true;
    };

    function start() {
        if (selected()) window.containerSelect();
    }
    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", start);
    } else {
        start();
    }
})();
