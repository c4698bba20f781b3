/*
 * Serves as the browser half of the status page: two HTML shells, a stylesheet and one script,
 * held as raw string literals. Both shells load the same script, which reads data-view on the body
 * to pick the JSON address and the render function, then fetches at once and again every 1500 ms.
 * Each answer rebuilds the table rows from nothing, so no state is carried between refreshes. The
 * badge turns live only after rendering has finished; a failed fetch or a throwing render turns it
 * offline and leaves what is on screen. Element ids, class names and column order tie the literals
 * together, so they change together.
 */
#include "sdk/runtime/status/assets.h"

namespace runtime::status {

// The table body and the three dl lists are empty here and are found by the script through their
// ids. The eleven header cells stand in the order in which overview() appends its cells, so a
// column is added or moved in both places. The opt class has to sit on the header cell and on the
// matching data cell, or a hidden column would shift the others. Script and style stay in files of
// their own because the pages are sent with a policy of script-src and style-src 'self', under
// which a browser refuses inline ones.
const std::string_view kOverviewHtml = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>s7-driver status</title>
<link rel="stylesheet" href="status.css">
</head>
<body data-view="overview">
<header><h1>s7-driver</h1><span id="conn" class="badge">loading</span></header>
<main>
<section>
<h2>Devices</h2>
<div class="scroll">
<table id="devices">
<thead><tr><th class="opt">Table</th><th>Device</th><th>PLC</th><th class="num opt">Interval</th><th>State</th>
<th>Last poll</th><th class="num opt">Took</th><th class="num opt">Polls/min</th><th class="num opt">Requests/poll</th>
<th class="num">Tags read / refused</th><th>Last error</th></tr></thead>
<tbody></tbody>
</table>
</div>
</section>
<section class="panels">
  <div class="panel"><h2>Bus</h2><dl id="bus"></dl></div>
  <div class="panel"><h2>Manager link</h2><dl id="link"></dl></div>
  <div class="panel"><h2>Process</h2><dl id="process"></dl></div>
</section>
</main>
<script src="status.js"></script>
</body>
</html>
)html";

// The device is named by the table and id parameters of this page's own address, which the script
// copies into its api/device request. Each such request also renews the device's watch: at one
// every 1.5 s, several fall inside the ten-second window, so recording goes on while the page
// keeps polling and lapses once it stops. The six headers match the six cells device() appends per
// tag; a failed read puts its reason in the Raw cell instead of a value. The 60 in the last header
// is plain text that has to follow kHistory by hand.
const std::string_view kDeviceHtml = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>s7-driver device</title>
<link rel="stylesheet" href="status.css">
</head>
<body data-view="device">
<header><a href="./">&larr; all devices</a><h1 id="title">device</h1><span id="conn" class="badge">loading</span></header>
<main>
<section class="panels"><div class="panel wide"><dl id="summary"></dl></div></section>
<section>
<h2>Tags</h2>
<div class="scroll">
<table id="tags">
<thead><tr><th>Tag</th><th>Address</th><th>Type</th><th class="num">Raw</th><th class="num">Published</th>
<th>Last 60 polls</th></tr></thead>
<tbody></tbody>
</table>
</div>
</section>
</main>
<script src="status.js"></script>
</body>
</html>
)html";

// The media block has to stay last: its main and th, td rules are no more specific than those
// above and win by order alone. There thead is hidden, so two cells get their caption from
// data-label, set by the script. No #devices td rule may set display for all cells, as it would
// outrank .opt and bring hidden columns back. An error cell without children is :empty and takes
// no row. The spark size equals the script's 160 by 28 viewBox, so one unit is one pixel: of 60
// samples the first is drawn at x = 2 and the last at 158.
const std::string_view kStyleCss = R"css(
:root { --fg: #1d232a; --muted: #5b6670; --line: #d8dde2; --bg: #f5f7f9; --up: #1a7f37; --down: #c62828; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: var(--fg); background: var(--bg); }
header { display: flex; align-items: center; gap: 12px; padding: 10px 16px; background: #fff;
         border-bottom: 1px solid var(--line); flex-wrap: wrap; }
header h1 { font-size: 18px; margin: 0; }
h2 { font-size: 15px; margin: 16px 0 8px; }
main { padding: 0 16px 24px; }
.badge { padding: 2px 8px; border-radius: 10px; background: var(--line); font-size: 12px; }
.badge.live { background: #dff3e4; color: var(--up); }
.badge.offline { background: #fde2e2; color: var(--down); }
.panels { display: grid; grid-template-columns: repeat(auto-fit, minmax(240px, 1fr)); gap: 12px; margin-top: 16px; }
.panel { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 8px 12px; }
.panel h2 { margin-top: 4px; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 2px 12px; margin: 0; }
dt { color: var(--muted); }
dd { margin: 0; overflow-wrap: anywhere; }
.scroll { overflow-x: auto; background: #fff; border: 1px solid var(--line); border-radius: 6px; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 6px 8px; border-bottom: 1px solid var(--line); vertical-align: top; }
th { font-weight: 600; color: var(--muted); white-space: nowrap; }
.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.ago { white-space: nowrap; }
.up { color: var(--up); font-weight: 600; }
.down { color: var(--down); font-weight: 600; }
.err { color: var(--down); max-width: 36em; }
.advice { color: var(--muted); display: block; }
svg.spark { width: 160px; height: 28px; display: block; }
svg.spark polyline { fill: none; stroke: #2b6cb0; stroke-width: 1.5; }
svg.spark circle { fill: #2b6cb0; }
@media (max-width: 600px) {
  main { padding: 0 8px 16px; }
  th, td { padding: 4px 6px; }
  .opt { display: none; }
  /* A phone shows each device as a card: name and PLC, state and last poll,
     then the error across the whole width, instead of a table wider than
     the screen. */
  #devices thead { display: none; }
  #devices, #devices tbody { display: block; }
  #devices tr { display: grid; grid-template-columns: 1fr auto; gap: 2px 12px; padding: 6px 8px;
                border-bottom: 1px solid var(--line); }
  #devices td { border: 0; padding: 0; overflow-wrap: anywhere; }
  #devices td.num { text-align: left; }
  #devices td.err { grid-column: 1 / -1; max-width: none; }
  #devices td[data-label]::before { content: attr(data-label) " "; color: var(--muted); }
  #devices td.err:empty { display: none; }
}
)css";

// Every text from the driver goes into the DOM through textContent, never as
// markup; links are built with URLSearchParams.
const std::string_view kScriptJs = R"js(
"use strict";
(function () {
  var PERIOD_MS = 1500;
  var conn = document.getElementById("conn");

  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function dl(node, pairs) {
    node.replaceChildren();
    pairs.forEach(function (p) { node.appendChild(el("dt", p[0])); node.appendChild(el("dd", p[1])); });
  }
  function ago(now, t) {
    if (t === null || t === undefined) return "never";
    var s = Math.max(0, now - t);
    if (s < 60) return s.toFixed(1) + " s ago";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    return Math.floor(s / 3600) + " h ago";
  }
  function span(seconds) {
    var s = Math.floor(seconds), h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
    return (h ? h + " h " : "") + (h || m ? m + " min " : "") + (s % 60) + " s";
  }
  function ms(seconds) { return (seconds * 1000).toFixed(1) + " ms"; }
  function shown(v) {
    if (v === null || v === undefined) return "";
    return typeof v === "string" ? v : JSON.stringify(v);
  }
  function live(ok) {
    conn.textContent = ok ? "live" : "offline";
    conn.className = "badge " + (ok ? "live" : "offline");
  }
  function get(url, render) {
    fetch(url, { cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error(r.status); return r.json(); })
      .then(function (j) { render(j); live(true); })
      .catch(function () { live(false); });
  }

  function overview(j) {
    var body = document.querySelector("#devices tbody");
    body.replaceChildren();
    j.devices.forEach(function (d) {
      var tr = el("tr");
      tr.dataset.table = d.table;
      tr.dataset.device = d.device;
      tr.dataset.pollsSucceeded = d.pollsSucceeded;
      tr.dataset.pollsFailed = d.pollsFailed;
      tr.appendChild(el("td", d.table, "opt"));
      var name = el("td"), a = el("a", d.device);
      a.href = "device?" + new URLSearchParams({ table: d.table, id: d.device }).toString();
      name.appendChild(a);
      tr.appendChild(name);
      tr.appendChild(el("td", d.address));
      tr.appendChild(el("td", d.intervalMs + " ms", "num opt"));
      var state = el("td", d.connected ? "connected" : "disconnected", "state " + (d.connected ? "up" : "down"));
      state.title = d.pollsSucceeded + " polls succeeded, " + d.pollsFailed + " failed";
      tr.appendChild(state);
      var last = el("td", ago(j.now, d.lastSuccess), "ago");
      last.dataset.label = "last poll";
      tr.appendChild(last);
      tr.appendChild(el("td", d.lastSuccess === null ? "" : ms(d.lastPollSeconds), "num opt"));
      tr.appendChild(el("td", d.pollsLastMinute, "num opt"));
      tr.appendChild(el("td", d.requestsPerPoll, "num opt"));
      var tags = el("td", d.tagsRead + " / " + d.tagsRefused, "num");
      tags.dataset.label = "tags read / refused";
      tr.appendChild(tags);
      var err = el("td", null, "err");
      if (d.error) {
        err.appendChild(el("span", d.error, "error"));
        if (d.advice) err.appendChild(el("span", d.advice, "advice"));
        err.appendChild(el("span", ago(j.now, d.errorAt), "advice"));
      }
      tr.appendChild(err);
      body.appendChild(tr);
    });
    dl(document.getElementById("bus"), [
      ["connected", j.bus.connected ? "yes" : "no"],
      ["problem", j.bus.problem || "none"],
      ["publications", j.bus.published],
      ["failures", j.bus.failed]]);
    var link = [["streams open", j.link.streamsOpen + " / " + j.link.streams.length],
      ["requests", j.link.streams.map(function (s) { return s.name + " " + s.requests; }).join(", ")]];
    link.push(["last health check", j.link.lastHealthCheck === null ? "none yet" :
      (j.link.lastHealthOk ? "ok, " : "failed, ") + ago(j.now, j.link.lastHealthCheck)]);
    link.push(["health check failures", j.link.healthFailures]);
    dl(document.getElementById("link"), link);
    dl(document.getElementById("process"), [
      ["version", j.process.version || "unknown"],
      ["uptime", span(j.process.uptimeSeconds)],
      ["resident memory", (j.process.residentBytes / 1048576).toFixed(1) + " MiB"],
      ["threads", j.process.threads]]);
  }

  function sparkline(history) {
    var ns = "http://www.w3.org/2000/svg", svg = document.createElementNS(ns, "svg");
    svg.setAttribute("class", "spark");
    svg.setAttribute("viewBox", "0 0 160 28");
    var nums = history.filter(function (v) { return v !== null; });
    if (nums.length === 0) return svg;
    var lo = Math.min.apply(null, nums), hi = Math.max.apply(null, nums), n = Math.max(history.length - 1, 1);
    var run = [];
    // Polls without a number break the line; a lone value is a dot.
    function flush() {
      if (run.length === 1) {
        var c = document.createElementNS(ns, "circle");
        c.setAttribute("cx", run[0][0]);
        c.setAttribute("cy", run[0][1]);
        c.setAttribute("r", "1.5");
        svg.appendChild(c);
      } else if (run.length > 1) {
        var p = document.createElementNS(ns, "polyline");
        p.setAttribute("points", run.map(function (xy) { return xy.join(","); }).join(" "));
        svg.appendChild(p);
      }
      run = [];
    }
    history.forEach(function (v, i) {
      if (v === null) { flush(); return; }
      var x = (i / n) * 156 + 2, y = hi === lo ? 14 : 26 - ((v - lo) / (hi - lo)) * 24;
      run.push([x.toFixed(1), y.toFixed(1)]);
    });
    flush();
    return svg;
  }

  function device(j) {
    document.getElementById("title").textContent = j.table + " / " + j.device;
    document.title = "s7-driver " + j.device;
    dl(document.getElementById("summary"), [
      ["PLC", j.address],
      ["interval", j.intervalMs + " ms"],
      ["state", j.connected ? "connected" : "disconnected"],
      ["last poll", ago(j.now, j.lastSuccess)],
      ["last error", j.error ? j.error + (j.advice ? " (" + j.advice + ")" : "") : "none"]]);
    var body = document.querySelector("#tags tbody");
    body.replaceChildren();
    j.tags.forEach(function (t) {
      var tr = el("tr");
      tr.dataset.tag = t.id;
      tr.appendChild(el("td", t.id));
      tr.appendChild(el("td", t.address));
      tr.appendChild(el("td", t.type));
      tr.appendChild(el("td", t.failure ? t.failure : shown(t.raw), t.failure ? "raw err" : "raw num"));
      tr.appendChild(el("td", shown(t.published), "published num"));
      var cell = el("td");
      cell.appendChild(sparkline(t.history));
      tr.appendChild(cell);
      body.appendChild(tr);
    });
  }

  var view = document.body.dataset.view, url, render;
  if (view === "device") {
    var q = new URLSearchParams(location.search);
    url = "api/device?" + new URLSearchParams({ table: q.get("table") || "", id: q.get("id") || "" }).toString();
    render = device;
  } else {
    url = "api/status";
    render = overview;
  }
  get(url, render);
  setInterval(function () { get(url, render); }, PERIOD_MS);
})();
)js";

}  // namespace runtime::status
