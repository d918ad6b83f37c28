// The status and log tabs: the board's live figures from /status.json and
// its console lines from /events.json, fetched again every two seconds.
// Everything the board reports is put in as text, never as markup.
"use strict";

var REFRESH_MS = 2000;

function el(tag, text, cls) {
  var e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function bytes(n) {
  if (n < 10000) return n + " B";
  if (n < 10240000) return (n / 1024).toFixed(1) + " KiB";
  return (n / 1048576).toFixed(1) + " MiB";
}

function age(s) {
  if (s < 120) return s + " s";
  if (s < 7200) return Math.floor(s / 60) + " min";
  if (s < 172800) return Math.floor(s / 3600) + " h " + Math.floor(s % 3600 / 60) + " min";
  return Math.floor(s / 86400) + " d " + Math.floor(s % 86400 / 3600) + " h";
}

var MODES = { 0: "AT-command gateway", 1: "virtual COM ports", 2: "no service",
              3: "Modbus gateway", 100: "cloud gateway" };
var RESULTS = { "0": "good" };

// A section with a definition list of [label, value, id] rows.
function listSection(title, rows, id) {
  var s = el("section");
  s.id = id;
  s.appendChild(el("h2", title));
  var dl = el("dl");
  rows.forEach(function (r) {
    dl.appendChild(el("dt", r[0]));
    var dd = el("dd", r[1]);
    dd.setAttribute("data-key", r[2]);
    dl.appendChild(dd);
  });
  s.appendChild(dl);
  return s;
}

// A section with one table: heads, then rows of cells.
function tableSection(title, heads, rows, id, empty) {
  var s = el("section");
  s.id = id;
  s.appendChild(el("h2", title));
  if (!rows.length) { s.appendChild(el("p", empty, "note")); return s; }
  var wrap = el("div", null, "scroll");
  var t = el("table");
  var tr = el("tr");
  heads.forEach(function (h) { tr.appendChild(el("th", h)); });
  var thead = el("thead");
  thead.appendChild(tr);
  t.appendChild(thead);
  var tb = el("tbody");
  rows.forEach(function (r) {
    var row = el("tr");
    r.forEach(function (c, i) { row.appendChild(el(i === 0 ? "th" : "td", c)); });
    tb.appendChild(row);
  });
  t.appendChild(tb);
  wrap.appendChild(t);
  s.appendChild(wrap);
  return s;
}

function boardRows(b) {
  var rows = [
    ["Model", b.model + " (" + (MODES[b.mode] || "mode " + b.mode) + ")", "model"],
    ["Firmware", b.version + ", built " + b.build, "version"],
    ["Board time", b.time, "time"],
    ["Up for", age(b.uptime_s), "uptime"],
    ["Link", b.link ? "up" : "down", "link"],
    ["Address in use", b.ip + " / " + b.netmask + ", gateway " + b.gateway, "ip"],
    ["Stored", (b.stored.dhcp ? "DHCP" : "static " + b.stored.ip + " / " + b.stored.netmask +
                ", gateway " + b.stored.gateway), "stored"],
    ["Name servers", b.stored.dns1 + ", " + b.stored.dns2, "dns"],
    ["Serial settings", b.stored.uart, "uart"],
    ["Free memory", bytes(b.mem_free_kib * 1024) + " of " + bytes(b.mem_total_kib * 1024), "mem"],
    ["Last start", b.last_restart.reason + (b.last_restart.time !== "-" ? ", " +
                   b.last_restart.time : ""), "restart"]
  ];
  rows.push(["Installed image", b.installed ? b.installed.version + " (" +
             bytes(b.installed.size) + "), " + b.installed.time : "none since delivery",
             "installed"]);
  return rows;
}

function render(d) {
  var main = $("status");
  var live = $("live");
  var parts = [listSection("Board", boardRows(d.board), "st-board")];
  parts.push(tableSection("Serial lines",
    ["Line", "Received", "Sent", "Frames", "CRC errors", "Time-outs", "Line errors"],
    d.lines.map(function (l) {
      var kernel = l.framing_errors === undefined ? "-" :
        "framing " + l.framing_errors + ", overrun " + l.overruns + ", parity " + l.parity_errors;
      return [l.device, bytes(l.rx_bytes), bytes(l.tx_bytes), l.frames, l.crc_errors,
              l.timeouts, kernel];
    }), "st-lines", "No serial line in this mode."));
  var peers = [];
  d.services.forEach(function (s) {
    s.peers.forEach(function (p) {
      peers.push([s.name, p.addr + ":" + p.port, age(p.age_s), bytes(p.rx_bytes),
                  bytes(p.tx_bytes)]);
    });
  });
  parts.push(tableSection("TCP services", ["Service", "Port", "Accepted", "Refused", "Open"],
    d.services.map(function (s) {
      return [s.name, s.port || "-", s.accepted, s.refused, s.open];
    }), "st-services", "No TCP service in this mode."));
  parts.push(tableSection("Open connections", ["Service", "Peer", "Open for", "From it", "To it"],
    peers, "st-peers", "No connection open."));
  if (d.modbus_units)
    parts.push(tableSection("Modbus units",
      ["Unit", "Requests", "Replies", "Exceptions", "Time-outs", "CRC errors", "Last round trip"],
      d.modbus_units.map(function (u) {
        return [u.unit, u.requests, u.replies, u.exceptions, u.timeouts, u.crc_errors,
                u.last_rtt_ms.toFixed(1) + " ms"];
      }), "st-units", "No request yet."));
  if (d.cloud) {
    var c = d.cloud;
    var fetchText = function (f) {
      return f.time === "-" ? "not yet" : f.time + ", " + (RESULTS[f.result] || "error " + f.result);
    };
    parts.push(listSection("Cloud", [
      ["Configuration fetch", fetchText(c.config), "config"],
      ["Device table fetch", fetchText(c.device_table), "table"],
      ["Readings taken", c.readings, "readings"],
      ["Uploaded", c.uploaded, "uploaded"],
      ["Stored offline", c.stored, "stored-offline"],
      ["Refused (bad reply)", c.refused, "refused"],
      ["Offline queue", c.queue_files + " files, " + bytes(c.queue_bytes), "queue"],
      ["/log use", c.log_used_pct < 0 ? "unknown" : c.log_used_pct + " %", "log-use"]
    ], "st-cloud"));
  }
  if (d.discovery) {
    var img = d.tftp.last_image;
    parts.push(listSection("Discovery and TFTP", [
      ["Discovery requests", d.discovery.requests + " (" + d.discovery.refused + " refused)",
       "discovery"],
      ["TFTP transfers", d.tftp.requests + " (" + d.tftp.refused + " refused)", "tftp"],
      ["Last image", img ? img.version + ", " + bytes(img.size) + ", " +
        (img.result === 0 ? "installed" : "refused: " + img.result_text) + ", " + img.time :
        "none since start", "last-image"]
    ], "st-maint"));
  }
  while (main.firstChild) main.removeChild(main.firstChild);
  parts.forEach(function (p) { main.appendChild(p); });
  live.textContent = "Live: read at " + d.board.time + ", every " + REFRESH_MS / 1000 + " s.";
  live.className = "note";
  main.appendChild(live);
}

// A session that has ended sends the figures' request to the login page.
function figures(r) {
  if (r.redirected) { location.href = r.url; throw new Error("login"); }
  if (!r.ok) throw new Error(r.status);
  return r.json();
}

function pollStatus() {
  fetch("/status.json", { cache: "no-store" })
    .then(figures)
    .then(render)
    .catch(function () {
      var live = $("live");
      live.textContent = "The board does not answer; trying again.";
      live.className = "note msg err";
    })
    .then(function () { setTimeout(pollStatus, REFRESH_MS); });
}

var logAfter = 0;
var LOG_SHOWN = 300;

function pollLog() {
  fetch("/events.json?after=" + logAfter, { cache: "no-store" })
    .then(figures)
    .then(function (d) {
      var tb = $("log").tBodies[0];
      d.lines.forEach(function (l) {
        // A board that restarted counts from 1 again.
        if (l.seq <= logAfter) return;
        logAfter = l.seq;
        var tr = el("tr");
        tr.appendChild(el("td", l.time, "when"));
        tr.appendChild(el("td", l.text));
        tb.appendChild(tr);
      });
      while (tb.rows.length > LOG_SHOWN) tb.deleteRow(0);
      $("live").textContent = "Live: " + tb.rows.length + " lines.";
    })
    .catch(function () {
      $("live").textContent = "The board does not answer; trying again.";
      logAfter = 0;
    })
    .then(function () { setTimeout(pollLog, REFRESH_MS); });
}

document.addEventListener("DOMContentLoaded", function () {
  if ($("status")) pollStatus();
  if ($("log")) pollLog();
});
