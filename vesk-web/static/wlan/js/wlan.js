// WLAN page: switches between the client and access-point parts, fills the
// network chooser from a fresh scan, and checks the access-point form before
// it is sent. Network names come from anyone in radio range: they only ever
// reach the page as text nodes and attribute values, never as mark-up.
"use strict";

(function () {
    function byId(id) {
        return document.getElementById(id);
    }

    function checkedValue(name) {
        var el = document.querySelector('input[name="' + name + '"]:checked');
        return el ? el.value : "";
    }

    function show(el, shown) {
        if (el) el.classList.toggle("hiddenfield", !shown);
    }

    function byteLength(text) {
        return new TextEncoder().encode(text).length;
    }

    window.modeSelect = function () {
        var ap = checkedValue("mode") === "ap";
        show(byId("sta_setting"), !ap);
        show(byId("ap_setting"), ap);
    };

    window.methodSelect = function () {
        show(byId("manual_setting"), checkedValue("method") === "manual");
    };

    var CHANNELS = { a: ["36", "40", "44", "48"], g: ["1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13"] };

    window.hwmodeSelect = function () {
        var mode = byId("hw_mode");
        var channel = byId("channel");
        if (!mode || !channel) return;
        var list = CHANNELS[mode.value] || [];
        channel.replaceChildren();
        list.forEach(function (c) {
            var option = document.createElement("option");
            option.value = c;
            option.textContent = c;
            channel.appendChild(option);
        });
    };

    function savedSsids() {
        var out = [];
        document.querySelectorAll('label[name="saved_ssid"]').forEach(function (label) {
            out.push(label.textContent);
        });
        return out;
    }

    function updateOverwrite() {
        var essid = byId("essid");
        var message = byId("overwrite_message");
        if (!essid || !message) return;
        var saved = essid.value !== "" && savedSsids().indexOf(essid.value) >= 0;
        message.classList.toggle("active", saved);
    }

    function openDropdown(open) {
        var dropdown = byId("essid_dropdown");
        if (dropdown) dropdown.classList.toggle("open", open && dropdown.children.length > 0);
    }

    window.change_essid = function () {
        var essid = byId("essid");
        var chosen = document.querySelector('input[name="essid_list"]:checked');
        if (essid && chosen) essid.value = chosen.value;
        updateOverwrite();
        openDropdown(false);
    };

    function networkItem(network) {
        var id = "essid-" + network.id;
        var item = document.createElement("div");
        item.className = "item";
        var radio = document.createElement("input");
        radio.type = "radio";
        radio.name = "essid_list";
        radio.value = network.id;
        radio.id = id;
        radio.addEventListener("click", window.change_essid);
        var label = document.createElement("label");
        label.htmlFor = id;
        var img = document.createElement("img");
        var strength = Math.max(0, Math.min(4, Number(network.strength) | 0));
        img.src = "static/wlan/images/wlan_signal-" + strength + ".png";
        img.alt = "";
        label.appendChild(img);
        label.appendChild(document.createTextNode(network.id));
        item.appendChild(radio);
        item.appendChild(label);
        return item;
    }

    function fillChooser(list) {
        var dropdown = byId("essid_dropdown");
        if (!dropdown || !Array.isArray(list)) return;
        var seen = {};
        var items = [];
        list.forEach(function (network) {
            if (!network || typeof network.id !== "string") return;
            if (Object.prototype.hasOwnProperty.call(seen, network.id)) return;
            seen[network.id] = true;
            items.push(networkItem(network));
        });
        dropdown.replaceChildren.apply(dropdown, items);
    }

    function scan() {
        var loader = byId("wlan_load");
        if (!byId("essid_dropdown")) return;
        if (loader) loader.classList.add("active");
        fetch("./wlan_scan", { credentials: "same-origin", cache: "no-store" })
            .then(function (resp) {
                if (!resp.ok || resp.redirected) throw new Error("status " + resp.status);
                return resp.json();
            })
            .then(fillChooser)
            .catch(function () {
                // Keep the list the page came with.
            })
            .finally(function () {
                if (loader) loader.classList.remove("active");
            });
    }

    window.onsubmitAPHandler = function () {
        var ssid = byId("ssid");
        var pass = byId("wpa_passphrase");
        var ssidBytes = ssid ? byteLength(ssid.value) : 0;
        var passBytes = pass ? byteLength(pass.value) : 0;
        var ssidOk = ssidBytes >= 1 && ssidBytes <= 32;
        var passOk = passBytes >= 8 && passBytes <= 63;
        var ssidAlert = byId("input_alert_ssid");
        var passAlert = byId("input_alert_passphrase");
        if (ssidAlert) ssidAlert.classList.toggle("active", !ssidOk);
        if (passAlert) passAlert.classList.toggle("active", !passOk);
        if (!ssidOk || !passOk) return false;
        return window.onsubmitHandler ? window.onsubmitHandler() : true;
    };

    function start() {
        window.modeSelect();
        window.methodSelect();
        var essid = byId("essid");
        if (essid) {
            essid.addEventListener("focus", function () { openDropdown(true); });
            essid.addEventListener("click", function () { openDropdown(true); });
            essid.addEventListener("input", updateOverwrite);
            essid.addEventListener("keydown", function (e) {
                if (e.key === "Escape") openDropdown(false);
            });
        }
        document.addEventListener("click", function (e) {
            var wrapper = document.querySelector(".dropdown_wrapper");
            if (wrapper && !wrapper.contains(e.target)) openDropdown(false);
        });
        scan();
    }

    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", start);
    } else {
        start();
    }
})();
