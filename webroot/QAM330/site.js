// Navigation, the settings forms and the firmware upload of the board's site.
// A form goes to the board as the query of the set page: "code=" first and
// "&" after every value, not URL-encoded (the board reads plain digits and
// dotted addresses only).
"use strict";

var PAGES = [
  ["/tmr-overview.html", "Overview"], ["/tmr-genset.html", "General"],
  ["/tmr-ethernet.html", "Ethernet"], ["/tmr-uart.html", "UART"],
  ["/tmr-bridges.html", "Serial bridges"], ["/tmr-defaults.html", "Defaults"],
  ["/tmr-upgrade.html", "Firmware"],
  ["/tmr-restore.html", "Backup"], ["/tmr-password.html", "Password"],
  ["/tmr-status.html", "Status"], ["/tmr-log.html", "Log"]
];
// The board refuses larger uploads unanswered; an image is a 256-byte
// header and at least 1024 bytes of program.
var UPLOAD_MAX = 4 * 1024 * 1024, UPLOAD_MIN = 256 + 1024;

function $(id) { return document.getElementById(id); }

// With a device password the board hands the session's CSRF token over in
// this cookie; every request that changes something carries it as "csrf=".
function csrfToken() {
  var m = /(?:^|;\s*)tmr_csrf=([0-9a-f]+)/.exec(document.cookie);
  return m ? m[1] : "";
}
function withCsrf(path) {
  var t = csrfToken();
  if (!t) return path;
  return path + (path.indexOf("?") < 0 ? "?" : "&") + "csrf=" + t;
}
// The form query of the set page: the token first, then the form's fields.
function csrfField() {
  var t = csrfToken();
  return t ? "csrf=" + t + "&" : "";
}

function buildNav() {
  var nav = $("nav");
  if (!nav) return;
  PAGES.forEach(function (p) {
    var a = document.createElement("a");
    a.href = p[0];
    a.textContent = p[1];
    if (location.pathname === p[0]) a.className = "here";
    nav.appendChild(a);
  });
  if (csrfToken()) {
    var who = document.createElement("span");
    who.id = "who";
    who.textContent = "Logged in as admin";
    var out = document.createElement("a");
    out.id = "logout";
    out.href = withCsrf("/tmr-logout.html");
    out.textContent = "Log out";
    nav.appendChild(who);
    nav.appendChild(out);
  }
}

// Dotted decimal: four numbers 0..255 of one to three digits.
function ipNumber(text) {
  var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text);
  if (!m) return null;
  var n = 0;
  for (var i = 1; i <= 4; i++) {
    var part = Number(m[i]);
    if (part > 255) return null;
    n = n * 256 + part;
  }
  return n;
}
var ALL_ONES = 4294967295;
var CHECKS = {
  host: function (n) { return n !== null && n !== 0 && n !== ALL_ONES; },
  mask: function (n) {
    if (n === null || n === 0) return false;
    var inv = ALL_ONES - n;            // zeros of the mask as ones
    return (inv & (inv + 1)) === 0;    // only trailing zeros in the mask
  },
  gateway: function (n) { return n !== null && n !== ALL_ONES; }
};

function showMessage(text, kind) {
  var m = $("msg");
  m.textContent = text;
  m.className = "msg " + (kind || "");
}

// Fields of a form as [name, value] in order, after checking each; null
// (with the first wrong field marked and named) when one is wrong.
function formFields(form) {
  var out = [];
  var inputs = form.querySelectorAll("[name]");
  for (var i = 0; i < inputs.length; i++) {
    var el = inputs[i];
    el.classList.remove("bad");
    if (el.disabled) continue;
    var check = el.getAttribute("data-check");
    var textMax = el.getAttribute("data-text");
    var bad = check ? !CHECKS[check](ipNumber(el.value.trim()))
                    : textMax && (el.value.length > Number(textMax) || /[\x00-\x1f\x7f]/.test(el.value));
    if (bad) {
      el.classList.add("bad");
      el.focus();
      showMessage(el.getAttribute("data-label") + ": " + el.getAttribute("data-hint"), "err");
      return null;
    }
    // Free text travels percent-encoded; the board decodes only such fields.
    out.push([el.name, textMax ? encodeURIComponent(el.value) : el.value.trim()]);
  }
  return out;
}

function submitCode(code, fields, what) {
  var q = csrfField() + "code=" + code + "&";
  fields.forEach(function (f) { q += f[0] + "=" + f[1] + "&"; });
  location.href = "/tmr-set.html?" + q + "#" + what;
}

function wireForm() {
  var form = $("settings");
  if (!form) return;
  var mode = $("IPConfig");
  function syncMode() {
    var dhcp = mode && mode.value === "1";
    form.querySelectorAll(".static").forEach(function (el) { el.disabled = dhcp; });
  }
  if (mode) { mode.addEventListener("change", syncMode); syncMode(); }
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var fields = formFields(form);
    if (fields) submitCode(form.getAttribute("data-code"), fields, form.getAttribute("data-what"));
  });
}

// The board goes down right after it takes the request, before a new page
// could load: the two requests go out from this page, which then waits.
function wireDefaults() {
  var b = $("defaults");
  if (!b) return;
  b.addEventListener("click", function () {
    if (!confirm("Restore the factory settings and restart the board?")) return;
    b.disabled = true;
    showMessage("Restoring the factory settings ...", "");
    fetch("/tmr-set.html?" + csrfField() + "code=99&", { cache: "no-store" })
      .then(function () { return fetch(withCsrf("/tmr-set-ok.html"), { cache: "no-store" }); })
      .then(function () {
        showMessage("The board restores its factory settings and restarts now. It then asks " +
                    "for an address by DHCP and falls back to 192.168.127.253; this page " +
                    "goes to the overview when the board answers again.", "ok");
        waitForBoard();
      })
      .catch(function () {
        b.disabled = false;
        showMessage("The board did not answer; nothing was changed.", "err");
      });
  });
}

// After an install the board restarts; back to the overview once it answers.
function waitForBoard() {
  setTimeout(function () {
    fetch("/tmr-overview.html", { cache: "no-store" })
      .then(function (r) { if (r.ok) location.href = "/tmr-overview.html"; else waitForBoard(); })
      .catch(waitForBoard);
  }, 2000);
}

function wireUpload() {
  var form = $("upload");
  if (!form) return;
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var file = $("fw").files[0];
    if (!file) return showMessage("Choose a firmware image first.", "err");
    if (file.size < UPLOAD_MIN || file.size > UPLOAD_MAX)
      return showMessage("Firmware image: " + file.size + " bytes is not the size of an image " +
                         "(" + UPLOAD_MIN + " bytes to 4 MiB).", "err");
    var data = new FormData();
    data.append("fw", file);           // the one part the board reads
    var xhr = new XMLHttpRequest();
    var bar = $("bar");
    $("send").disabled = true;
    xhr.upload.onprogress = function (e) {
      if (e.lengthComputable) bar.value = Math.round(100 * e.loaded / e.total);
    };
    xhr.onload = function () {
      // An answer means the board kept its firmware.
      $("send").disabled = false;
      showMessage("The board refused this image: it is not for this model or it was damaged " +
                  "on the way. The running firmware is unchanged.", "err");
    };
    xhr.onerror = function () {
      bar.value = 100;
      showMessage("Image sent. The board installs it and restarts; this page goes back to " +
                  "the overview when the board answers again.", "ok");
      waitForBoard();
    };
    xhr.open("POST", withCsrf("/tmr-fw-refused.html"));
    xhr.send(data);
    showMessage("Sending " + file.name + " ...", "");
  });
}

// The restart path of the board: the set page stores the request, the
// set-ok page hands it to the board, which goes down; this page then waits.
function wireRestart() {
  var b = $("restart");
  if (!b) return;
  b.addEventListener("click", function () {
    b.disabled = true;
    showMessage("Restarting ...", "");
    fetch("/tmr-set.html?" + csrfField() + "code=98&", { cache: "no-store" })
      .then(function () { return fetch(withCsrf("/tmr-set-ok.html"), { cache: "no-store" }); })
      .then(function () {
        showMessage("The board restarts now; this page goes to the overview when it answers " +
                    "again.", "ok");
        waitForBoard();
      })
      .catch(function () {
        b.disabled = false;
        showMessage("The board did not answer; it did not restart.", "err");
      });
  });
}

// The set page hands over to the set-ok page, which applies the form; the
// result page then says what the board took and what it refused.
function wireSet() {
  if (location.pathname === "/tmr-set.html")
    location.replace(withCsrf("/tmr-set-ok.html") + location.hash);
  var done = $("done");
  if (!done) return;
  var what = location.hash.slice(1);
  var texts = {
    net: "Ethernet settings saved. They take effect when the board next starts.",
    uart: "UART settings saved. They take effect when the board next starts.",
    bridges: "Serial bridge settings saved. They take effect when the board next starts.",
    alias: "Alias saved."
  };
  fetch("/tmr-set-result.html", { cache: "no-store" })
    .then(function (r) { return r.text(); })
    .then(function (html) {
      var doc = new DOMParser().parseFromString(html, "text/html");
      var state = doc.getElementById("state").textContent.trim();
      var lines = doc.getElementById("lines").textContent;
      if (state === "saved") {
        done.textContent = texts[what] || "Settings saved.";
        $("restart").hidden = false;
      } else {
        done.textContent = "Not saved: the board refused these values (nothing was changed).";
        $("refused").textContent = lines;
        $("refused").hidden = false;
      }
    })
    .catch(function () { done.textContent = "The board did not say what it saved."; });
}

// The login and password forms post themselves; their outcome comes back
// as a word in the query of the page they return to.
var NOTES = {
  failed: ["Wrong password.", "err"],
  wait: ["Too many failed tries: wait a little and try again.", "err"],
  mismatch: ["The two new passwords differ (or there is nothing to clear).", "err"],
  bye: ["Logged out.", "ok"],
  changed: ["Password changed: log in with the new one.", "ok"]
};
function wirePassword() {
  var note = NOTES[location.search.slice(1)];
  if (note && $("msg")) showMessage(note[0], note[1]);
  var form = $("password-form");
  if (form) form.addEventListener("submit", function () { form.action = withCsrf("/tmr-password"); });
}

// After a restore the board answers with this page and what it refused.
function wireRestore() {
  var form = $("restore");
  if (form)
    form.addEventListener("submit", function () { form.action = withCsrf("/tmr-restore.html"); });
  var st = $("restore-state");
  if (!st) return;
  var state = st.getAttribute("data-state");
  var stored = st.getAttribute("data-stored");
  if (state === "restored")
    st.textContent = "Restored: " + stored + " settings taken and saved.";
  else if (state === "refused")
    st.textContent = "Restored " + stored + " settings; the board refused these, which keep " +
                     "their present values:";
  else if (state === "empty")
    st.textContent = "That file holds no settings of this board; nothing was changed.";
  if (state === "restored" || (state === "refused" && Number(stored) > 0)) $("restart").hidden = false;
}

document.addEventListener("DOMContentLoaded", function () {
  buildNav();
  wirePassword();
  wireRestart();
  wireRestore();
  wireForm();
  wireDefaults();
  wireUpload();
  wireSet();
});
