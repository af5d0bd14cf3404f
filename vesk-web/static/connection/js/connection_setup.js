// Connection edit page: shows the manual address rows when a method is set to
// "manual", reveals the detail rows and the delete form, resets the form, and
// sends only the properties the user changed.
"use strict";

(function () {
    function each(selector, fn) {
        Array.prototype.forEach.call(document.querySelectorAll(selector), fn);
    }

    // The select shows the current value in its hidden first entry; a value
    // picked by the user wins over it.
    function methodOf(select) {
        if (select.selectedIndex > 0) return select.value;
        return select.options.length ? select.options[0].textContent : "";
    }

    function applyMethod(version) {
        var select = document.querySelector("select.toggle_" + version + "_manual");
        if (!select) return;
        var manual = methodOf(select) === "manual";
        each("." + version + "_manual", function (el) {
            el.classList.toggle("hiddenfield", !manual);
        });
    }

    function applyMethods() {
        applyMethod("ipv4");
        applyMethod("ipv6");
    }

    var detailsShown = false;
    function showDetails(shown) {
        detailsShown = shown;
        each(".prop_details", function (el) {
            el.classList.toggle("hiddenfield", !shown);
        });
        var deleteForm = document.getElementById("con_delete_button");
        if (deleteForm) deleteForm.classList.toggle("hiddenfield", !shown);
        each(".toggle_details", function (button) {
            button.textContent = shown ? "詳細を隠す" : "詳細を表示";
        });
    }

    function start() {
        each("select.toggle_ipv4_manual, select.toggle_ipv6_manual", function (select) {
            select.addEventListener("change", applyMethods);
        });
        each(".toggle_details", function (button) {
            button.addEventListener("click", function () {
                showDetails(!detailsShown);
            });
        });
        each("form.optional_input_post", function (form) {
            each(".form_reset", function (button) {
                button.addEventListener("click", function () {
                    form.reset();
                    applyMethods();
                });
            });
            // Unchanged fields are left out before the browser validates the
            // form: a secret the device shows masked must not be written back
            // as its mask, and a value the device wrote in its own notation
            // must not block saving the fields the user did change.
            function leaveOutUnchanged(leaveOut) {
                Array.prototype.forEach.call(form.querySelectorAll("input.optional_input"), function (input) {
                    input.disabled = leaveOut && input.value === input.defaultValue;
                });
            }
            each("button[formaction='./connection_save']", function (button) {
                button.addEventListener("click", function () {
                    leaveOutUnchanged(true);
                    // The form's data is taken during this click; afterwards the
                    // fields are editable again should validation have stopped it.
                    window.setTimeout(function () {
                        leaveOutUnchanged(false);
                    }, 0);
                });
            });
            form.addEventListener("submit", function () {
                if (window.vesk) window.vesk.showLoading();
            });
        });
        // Back from the next page: fields left out of the save are usable again.
        window.addEventListener("pageshow", function () {
            each("input.optional_input", function (input) {
                input.disabled = false;
            });
        });
        applyMethods();
    }

    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", start);
    } else {
        start();
    }
})();
