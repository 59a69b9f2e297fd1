/*
 * Holds the style sheet and the script of an HTML report as raw string literals. The script parses
 * the JSON in the element report-data and builds the page inside the element report. Functions
 * arrive as arrays of binary index, address, name, comment and string indices, and their order
 * must match the script's f[0] to f[4]; from them it derives which functions use each string. One
 * table() routine sorts, filters and pages the rows, drawing just the current page. Links change
 * the location's hash, and route() answers by pinning rows or setting the filter, so indices in
 * links are positions in the JSON arrays.
 */
#include "report/page.h"

namespace tessarin::report::detail {

// The class names here are a contract with the script below: render() sets asc or desc on the
// sorted heading, column layouts name narrow and wide, and cells carry address, num, sha or
// strings. The fixed table layout makes the col widths binding, so long strings cannot stretch a
// column; they wrap anywhere instead, and pre-wrap keeps the line breaks of comments. The sticky
// headings need an opaque background, or rows would show through while scrolling; Canvas follows
// the light or dark scheme. Within the raw literal the backslashes reach the browser as CSS
// escapes for the sort arrows.
const char *const page_style = R"css(
:root { color-scheme: light dark; --line: #8884; --muted: #888; --accent: #2a6fdb; }
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; }
h1 { font-size: 1.4em; margin: 0 0 .3em; }
h2 { font-size: 1.15em; margin: 1.5em 0 .4em; }
.muted { color: var(--muted); }
dl.summary { display: grid; grid-template-columns: max-content 1fr; gap: .2em 1em; margin: .5em 0; }
dl.summary dt { color: var(--muted); }
dl.summary dd { margin: 0; }
.mono, td.address, td.sha { font-family: ui-monospace, monospace; }
.bar { display: flex; gap: .6em; align-items: center; flex-wrap: wrap; margin: .4em 0; }
.bar input { font: inherit; padding: .25em .5em; min-width: 22em; }
.bar button { font: inherit; }
table { border-collapse: collapse; width: 100%; table-layout: fixed; }
col.narrow { width: 9em; }
col.wide { width: 22em; }
th, td { border-bottom: 1px solid var(--line); padding: .25em .5em; text-align: left; vertical-align: top; }
th { cursor: pointer; user-select: none; white-space: nowrap; position: sticky; top: 0; background: Canvas; }
th.asc::after { content: " \25B2"; }
th.desc::after { content: " \25BC"; }
td { white-space: pre-wrap; overflow-wrap: anywhere; }
td.address, td.num { white-space: nowrap; }
td.strings a { display: block; }
a { color: var(--accent); text-decoration: none; }
a:hover { text-decoration: underline; }
)css";

// Every text from the data goes in through textContent or as an attribute
// value set by the DOM: never through markup.
const char *const page_script = R"js(
(function () {
  'use strict';
  const data = JSON.parse(document.getElementById('report-data').textContent);
  const root = document.getElementById('report');

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function link(href, text) {
    const a = el('a', null, text);
    a.href = href;
    return a;
  }
  const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);
  // A long string's first characters in a page of rows (laying out whole
  // kilobytes of text took seconds); the whole text when its row is alone.
  const clip = (text, whole) => (whole || text.length <= 300 ? text
    : text.slice(0, 300) + '\u2026 (' + plural(text.length, 'character', 'characters') + ')');

  const binaries = data.binaries.map((b, i) => Object.assign({ i: i }, b));
  const strings = data.strings.map((t, i) => ({ i: i, text: t, users: [] }));
  const functions = data.functions.map((f, i) => ({ i: i, b: f[0], address: f[1], name: f[2], comment: f[3], strings: f[4] }));
  for (const f of functions) for (const s of f.strings) strings[s].users.push(f.i);
  // Addresses sort as numbers: the hex digits padded to one width.
  const addressKey = (a) => a.slice(2).padStart(16, '0');

  // A table over rows, a page of them at a time, sorted by any column and
  // filtered as one types; pin() shows a chosen few instead.
  function table(container, layout) {
    const box = el('section', 'table-box');
    box.id = layout.id;
    const bar = el('div', 'bar');
    const input = el('input');
    input.type = 'search';
    input.placeholder = layout.placeholder;
    input.id = layout.id + '-filter';
    input.setAttribute('aria-label', layout.placeholder);
    const prev = el('button', null, '\u2039 previous');
    const next = el('button', null, 'next \u203A');
    const info = el('span', 'muted info');
    const all = el('button', null, 'show all');
    all.hidden = true;
    bar.append(input, prev, next, info, all);
    const tbl = el('table');
    const head = el('tr');
    const body = el('tbody');
    const thead = el('thead');
    thead.append(head);
    // Fixed widths: a table's own layout of long strings took seconds.
    const cols = el('colgroup');
    for (const c of layout.columns) { const col = el('col', c.width); cols.append(col); }
    tbl.append(cols, thead, body);
    box.append(bar, tbl);
    container.append(box);

    let sortColumn = -1, direction = 1, page = 0, query = '', pinned = null, view = layout.rows;
    const hay = new Array(layout.rows.length);
    const haystack = (r) => hay[r.i] !== undefined ? hay[r.i] : (hay[r.i] = layout.text(r).toLowerCase());

    layout.columns.forEach((c, k) => {
      const th = el('th', null, c.title);
      th.tabIndex = 0;
      th.addEventListener('click', () => sortBy(k));
      th.addEventListener('keydown', (e) => { if (e.key === 'Enter') sortBy(k); });
      head.append(th);
    });

    function apply() {
      let rows = pinned || layout.rows;
      if (query && !pinned) rows = rows.filter((r) => haystack(r).includes(query));
      if (sortColumn >= 0) {
        const key = layout.columns[sortColumn].key;
        const keyed = rows.map((r) => [key(r), r]);
        keyed.sort((a, b) => (a[0] < b[0] ? -direction : a[0] > b[0] ? direction : a[1].i - b[1].i));
        rows = keyed.map((x) => x[1]);
      }
      view = rows;
      page = 0;
      render();
    }
    function render() {
      const n = view.length, size = layout.pageSize;
      const pages = Math.max(1, Math.ceil(n / size));
      page = Math.min(Math.max(page, 0), pages - 1);
      const from = page * size, to = Math.min(n, from + size);
      const rows = document.createDocumentFragment();
      const whole = n === 1;
      for (let k = from; k < to; ++k) {
        const r = view[k];
        const tr = el('tr');
        tr.dataset.row = r.i;
        for (const c of layout.columns) {
          const td = el('td', c.cls);
          c.cell(td, r, whole);
          tr.append(td);
        }
        rows.append(tr);
      }
      body.replaceChildren(rows);
      const total = layout.rows.length;
      info.textContent = n === 0 ? 'none of ' + total
        : (from + 1) + '\u2013' + to + ' of ' + n + (n !== total ? ' (' + total + ' in all)' : '');
      prev.disabled = page === 0;
      next.disabled = page >= pages - 1;
      Array.from(head.children).forEach((th, k) => { th.className = k === sortColumn ? (direction > 0 ? 'asc' : 'desc') : ''; });
      // For whoever reads the page by script: what is shown for which filter.
      box.dataset.matches = String(n);
      box.dataset.query = pinned ? '' : query;
    }
    function sortBy(k) {
      if (sortColumn === k) direction = -direction; else { sortColumn = k; direction = 1; }
      apply();
    }
    let timer = 0;
    input.addEventListener('input', () => {
      clearTimeout(timer);
      // A large table waits for a pause in the typing.
      timer = setTimeout(() => { query = input.value.toLowerCase(); pinned = null; all.hidden = true; apply(); },
                         layout.rows.length > 20000 ? 200 : 40);
    });
    prev.addEventListener('click', () => { --page; render(); });
    next.addEventListener('click', () => { ++page; render(); });
    all.addEventListener('click', () => {
      pinned = null;
      all.hidden = true;
      try { history.replaceState(null, '', location.pathname + location.search); } catch (e) { /* a file: URL may refuse */ }
      apply();
    });
    apply();
    return {
      pin(rows) { pinned = rows; all.hidden = false; apply(); box.scrollIntoView(); },
      filter(text) { input.value = text; query = text.toLowerCase(); pinned = null; all.hidden = true; apply(); },
    };
  }

  // The summary.
  document.title = data.title + ' \u2014 Tessarin report';
  root.append(el('h1', null, data.title));
  const corpus = data.kind === 'corpus';
  if (!corpus && binaries.length === 1) {
    const b = binaries[0];
    const dl = el('dl', 'summary');
    const item = (k, v, cls) => { dl.append(el('dt', null, k), el('dd', cls, v)); };
    item('File', b.path || b.name);
    item('Format', b.format);
    item('Architecture', b.architecture);
    item('SHA-256', b.sha256, 'mono');
    item('Size', b.size ? plural(b.size, 'byte', 'bytes') : 'not known (a database)');
    item('Functions', b.functions);
    item('With a comment', b.comments);
    item('Strings', b.strings);
    root.append(dl);
  } else {
    const p = el('p');
    p.textContent = plural(binaries.length, 'binary', 'binaries') + '. ' +
      (data.query ? 'Functions matching \u201C' + data.query + '\u201D: ' : 'Commented functions: ') +
      data.total + (data.total > functions.length ? ' (the first ' + functions.length + ' here)' : '') + '.';
    root.append(p);
    root.append(el('h2', null, 'Binaries'));
    table(root, {
      id: 'binaries', placeholder: 'Filter binaries', pageSize: 50, rows: binaries,
      text: (b) => [b.path, b.name, b.format, b.architecture, b.sha256, b.status, b.reason].join('\n'),
      columns: [
        { title: 'Binary', width: 'wide', key: (b) => b.path, cell: (td, b) => { td.append(link('#b=' + b.i, b.path || b.name)); } },
        { title: 'Format', key: (b) => b.format, cell: (td, b) => { td.textContent = b.format; } },
        { title: 'Architecture', key: (b) => b.architecture, cell: (td, b) => { td.textContent = b.architecture; } },
        { title: 'SHA-256', cls: 'sha', width: 'wide', key: (b) => b.sha256, cell: (td, b) => { td.textContent = b.sha256; } },
        { title: 'Size', cls: 'num', key: (b) => b.size, cell: (td, b) => { td.textContent = b.size; } },
        { title: 'Functions', cls: 'num', key: (b) => b.functions, cell: (td, b) => { td.textContent = b.functions; } },
        { title: 'Comments', cls: 'num', key: (b) => b.comments, cell: (td, b) => { td.textContent = b.comments; } },
        { title: 'Status', key: (b) => b.status, cell: (td, b) => { td.textContent = b.status ? b.status + ': ' + b.reason : 'done'; } },
      ],
    });
  }

  root.append(el('h2', null, corpus ? 'Hits' : 'Functions'));
  const functionColumns = [];
  if (corpus) functionColumns.push({
    title: 'Binary', width: 'wide', key: (f) => binaries[f.b].path,
    cell: (td, f) => { td.append(link('#b=' + f.b, binaries[f.b].path || binaries[f.b].name)); },
  });
  functionColumns.push(
    { title: 'Address', cls: 'address', width: 'narrow', key: (f) => addressKey(f.address), cell: (td, f) => { td.append(link('#f=' + f.i, f.address)); } },
    { title: 'Function', width: 'wide', key: (f) => f.name, cell: (td, f) => { td.textContent = f.name; } },
    { title: 'Comment', key: (f) => f.comment, cell: (td, f) => { td.textContent = f.comment; } },
    {
      title: 'Strings', cls: 'strings', key: (f) => f.strings.length,
      // A row shows its first strings; the function alone, all of them.
      cell: (td, f, whole) => {
        const shown = whole ? f.strings : f.strings.slice(0, 12);
        for (const s of shown) {
          const a = link('#s=' + s, clip(strings[s].text, whole));
          a.title = plural(strings[s].users.length, 'function uses it', 'functions use it');
          td.append(a);
        }
        if (shown.length < f.strings.length) td.append(link('#f=' + f.i, (f.strings.length - shown.length) + ' more\u2026'));
      },
    });
  const functionTable = table(root, {
    id: 'functions', placeholder: 'Filter by name, comment or string', pageSize: 100, rows: functions,
    text: (f) => f.address + '\n' + f.name + '\n' + f.comment + '\n' + f.strings.map((s) => strings[s].text).join('\n'),
    columns: functionColumns,
  });

  root.append(el('h2', null, 'Strings'));
  const stringTable = table(root, {
    id: 'strings', placeholder: 'Filter strings', pageSize: 100, rows: strings,
    text: (s) => s.text,
    columns: [
      { title: 'String', key: (s) => s.text, cell: (td, s, whole) => { td.textContent = clip(s.text, whole); } },
      {
        title: 'Used by', width: 'wide', key: (s) => s.users.length,
        cell: (td, s) => {
          td.append(link('#s=' + s.i, plural(s.users.length, 'function', 'functions')));
          for (const j of s.users.slice(0, 8)) {
            td.append(document.createTextNode(' '));
            td.append(link('#f=' + j, functions[j].name));
          }
          if (s.users.length > 8) td.append(document.createTextNode(' \u2026'));
        },
      },
    ],
  });

  // #f=N one function, #s=N the functions using a string, #b=N a binary's,
  // #q=TEXT the functions' filter.
  function route() {
    const hash = location.hash.slice(1);
    const at = hash.indexOf('=');
    if (at < 0) return;
    const what = hash.slice(0, at);
    let value;
    try { value = decodeURIComponent(hash.slice(at + 1)); } catch (e) { return; }
    const n = Number(value);
    if (what === 'q') functionTable.filter(value);
    else if (what === 'f' && functions[n]) functionTable.pin([functions[n]]);
    else if (what === 'b' && binaries[n]) functionTable.pin(functions.filter((f) => f.b === n));
    else if (what === 's' && strings[n]) {
      stringTable.pin([strings[n]]);
      functionTable.pin(strings[n].users.map((j) => functions[j]));
    }
  }
  window.addEventListener('hashchange', route);
  route();
  document.body.dataset.ready = 'yes';
})();
)js";

}  // namespace tessarin::report::detail
