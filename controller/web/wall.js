// The wall's control page: the window's operations through /api/command, the wall's picture
// with direct manipulation, the tiles' outcomes, the log and the picture library.
'use strict';

const $ = (id) => document.getElementById(id);
const ZOOM_MIN = 1, ZOOM_MAX = 10;
const WINDOW_TILE = [200, 200]; // tile windows when not full screen
const PREVIEW_GAP_MS = 300;     // the preview is asked for at most this often

const wall = {
  session: 'none', grid: [2, 2], screen: 'window', bezel: [0, 0], keep: false,
  tileSize: null, picture: null, // [w, h] of the picture the tiles show, when known
  view: {zoom: 1, x: 0, y: 0},    // as this page last set or heard it
  viewTaken: true,                // false once the node has said it does not take `view`
};

// --- talking to the controller -------------------------------------------------------------

function notice(text, error) {
  const n = $('notice');
  n.textContent = text || '';
  n.className = error ? 'error' : '';
}

async function api(path, body) {
  const options = {credentials: 'same-origin', cache: 'no-store'};
  if (body !== undefined) {
    options.method = 'POST';
    options.headers = {'Content-Type': 'application/json'};
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  let data = null;
  try { data = await response.json(); } catch (e) { data = null; }
  if (!response.ok) {
    const reason = data && data.error ? data.error : response.status + ' ' + response.statusText;
    throw new Error(reason);
  }
  return data;
}

// One control command; its error is shown. Resolves to the answer's text, or null.
async function command(text) {
  try {
    const answer = await api('/api/command', {command: text});
    notice('');
    return answer.answer;
  } catch (e) {
    notice(e.message, true);
    return null;
  } finally {
    afterCommand();
  }
}

function afterCommand() {
  schedulePreview();
  scheduleStatus();
}

// --- status --------------------------------------------------------------------------------

let statusTimer = null, statusRunning = false;
let commandHeard = -Infinity; // when the log last told of a command sent
function scheduleStatus(delay) {
  if (statusTimer === null)
    statusTimer = setTimeout(refreshStatus, delay === undefined ? 150 : delay);
}

async function refreshStatus() {
  statusTimer = null;
  if (statusRunning) { scheduleStatus(300); return; }
  statusRunning = true;
  try {
    showStatus(await api('/api/status'));
  } catch (e) {
    notice('status: ' + e.message, true);
  } finally {
    statusRunning = false;
  }
}

function setField(id, value) {
  const field = $(id);
  if (document.activeElement !== field) {
    if (field.type === 'checkbox') field.checked = !!value;
    else field.value = value;
  }
}

function showState(session) {
  wall.session = session;
  const s = $('state');
  s.textContent = {none: 'no session', ended: 'session ended', active: 'session active'}[session] || session;
  s.className = 'state ' + session;
}

function showStatus(status) {
  showState(status.session);
  wall.grid = status.grid;
  wall.screen = status.screen;
  if (status.display) {
    wall.bezel = status.display.bezel;
    wall.keep = status.display.fit === 'keep';
    setField('bezel-w', status.display.bezel[0]);
    setField('bezel-h', status.display.bezel[1]);
    setField('fit', status.display.fit);
    setField('orient', status.display.orient);
  }
  wall.tileSize = status.tile_size || status.window || null;
  setField('grid-w', status.grid[0]);
  setField('grid-h', status.grid[1]);
  setField('screen', status.screen);
  if (status.image) setField('image', status.image);
  const shown = (status.tiles || []).find((t) => t.outcome === 'shown');
  if (shown) wall.picture = [shown.width, shown.height];
  if (status.zoom !== null && status.zoom !== undefined && !drag.active && !viewSender.busy())
    wall.view = {zoom: status.zoom, x: status.pan[0], y: status.pan[1]};
  const list = $('tiles');
  list.textContent = '';
  for (const tile of status.tiles || []) showTile(tile);
  // The tiles answer for the loads they have taken: while one is still reading the last one,
  // ask again a little later.
  const behind = (status.tiles || []).some((t) => t.outcome === 'unknown' ||
      (t.load !== undefined && t.load < status.loads));
  if (status.session === 'active' && behind && performance.now() - commandHeard < 30000)
    scheduleStatus(500);
  draw();
}

function showTile(tile) {
  const list = $('tiles');
  let item = list.querySelector('[data-tile="' + tile.tile + '"]');
  if (!item) {
    item = document.createElement('li');
    item.dataset.tile = tile.tile;
    list.appendChild(item);
  }
  item.className = tile.outcome;
  item.textContent = 'Tile ' + tile.tile + ': ' + tile.outcome +
      (tile.outcome === 'shown' ? ' ' + tile.width + '×' + tile.height : '');
  if (tile.outcome === 'shown') wall.picture = [tile.width, tile.height];
}

// --- the wall's mapping --------------------------------------------------------------------
// Wall pixels: origin at the lower-left corner of the bottom-left tile, y upward; the tiles'
// windows side by side with the bezels between them. At zoom 1 the picture fills the wall
// (stretch) or its largest area of the picture's proportions, centred (keep); its lower-left
// corner moves by the pan and the picture grows by the zoom away from that corner.

function geometry() {
  const tile = wall.tileSize || WINDOW_TILE;
  const [gw, gh] = wall.grid, [bw, bh] = wall.bezel;
  return {tile, width: gw * tile[0] + (gw - 1) * bw, height: gh * tile[1] + (gh - 1) * bh};
}

// The picture's scale (wall pixels per picture pixel) and the corner's offset at zoom 1.
function placement(g, zoom) {
  const [pw, ph] = wall.picture || [g.width, g.height];
  if (!wall.keep)
    return {sx: g.width * zoom / pw, sy: g.height * zoom / ph, ox: 0, oy: 0, pw, ph};
  if (g.width * ph <= g.height * pw) {
    const s = g.width * zoom / pw;
    return {sx: s, sy: s, ox: 0, oy: (g.height - g.width * ph / pw) / 2, pw, ph};
  }
  const s = g.height * zoom / ph;
  return {sx: s, sy: s, ox: (g.width - g.height * pw / ph) / 2, oy: 0, pw, ph};
}

// The view that keeps the wall point (px, py) where it is while the zoom becomes `zoom`.
function zoomedAbout(view, zoom, px, py) {
  zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom));
  const p = placement(geometry(), 1), ratio = zoom / view.zoom;
  return {zoom, x: px - p.ox - (px - view.x - p.ox) * ratio, y: py - p.oy - (py - view.y - p.oy) * ratio};
}

// --- drawing -------------------------------------------------------------------------------

const canvas = $('wall');
let preview = null; // the last preview picture the tiles sent
let previewReason = '';

function canvasScale(g) { return canvas.width / g.width; }

function draw() {
  const g = geometry();
  const cssWidth = Math.max(100, canvas.clientWidth || 400);
  const ratio = window.devicePixelRatio || 1;
  const width = Math.round(cssWidth * ratio), height = Math.round(cssWidth * ratio * g.height / g.width);
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const c = canvas.getContext('2d');
  c.fillStyle = '#333';
  c.fillRect(0, 0, width, height);
  const k = canvasScale(g);
  const tiles = [];
  for (let col = 0; col < wall.grid[0]; ++col)
    for (let row = 0; row < wall.grid[1]; ++row) {
      const x = col * (g.tile[0] + wall.bezel[0]), y = row * (g.tile[1] + wall.bezel[1]);
      tiles.push([x * k, height - (y + g.tile[1]) * k, g.tile[0] * k, g.tile[1] * k]);
    }
  if (preview) {
    c.drawImage(preview, 0, 0, width, height);
  } else {
    c.fillStyle = '#000';
    for (const t of tiles) c.fillRect(...t);
    if (wall.picture) {
      // Where the picture lies on the wall, as the tiles draw it.
      const p = placement(g, wall.view.zoom);
      const x = (wall.view.x + p.ox) * k, w = p.pw * p.sx * k, h = p.ph * p.sy * k;
      const y = height - (wall.view.y + p.oy) * k - h;
      c.save();
      c.beginPath();
      for (const t of tiles) c.rect(...t);
      c.clip();
      if (libraryPicture) c.drawImage(libraryPicture, x, y, w, h);
      else {
        c.fillStyle = '#4a6a9a';
        c.fillRect(x, y, w, h);
        c.strokeStyle = '#fff';
        c.beginPath(); c.moveTo(x, y); c.lineTo(x + w, y + h); c.moveTo(x + w, y); c.lineTo(x, y + h); c.stroke();
      }
      c.restore();
    }
  }
  c.strokeStyle = '#888';
  c.lineWidth = 1;
  for (const t of tiles) c.strokeRect(...t);
  $('view-text').textContent = 'zoom ' + wall.view.zoom.toFixed(2) + ', pan ' +
      wall.view.x.toFixed(0) + ' ' + wall.view.y.toFixed(0);
  $('preview-text').textContent = preview ? '' : previewReason ? '(picture from the layout: ' + previewReason + ')' : '';
}

// --- the preview ---------------------------------------------------------------------------

let previewTimer = null, previewRunning = false, previewLast = 0, previewUrl = null;
function schedulePreview() {
  if (previewTimer !== null) return;
  const wait = Math.max(0, previewLast + PREVIEW_GAP_MS - performance.now());
  previewTimer = setTimeout(fetchPreview, wait);
}

async function fetchPreview() {
  previewTimer = null;
  if (previewRunning) { schedulePreview(); return; }
  previewRunning = true;
  previewLast = performance.now();
  try {
    const response = await fetch('/api/preview.png', {credentials: 'same-origin', cache: 'no-store'});
    if (!response.ok) {
      let reason = response.status + '';
      try { reason = (await response.json()).error; } catch (e) { /* the status says it */ }
      throw new Error(reason);
    }
    const blob = await response.blob();
    const image = new Image();
    const url = URL.createObjectURL(blob);
    await new Promise((resolve, reject) => { image.onload = resolve; image.onerror = reject; image.src = url; });
    if (previewUrl) URL.revokeObjectURL(previewUrl);
    previewUrl = url;
    preview = image;
    previewReason = '';
  } catch (e) {
    preview = null;
    previewReason = e.message || 'no preview';
  } finally {
    previewRunning = false;
    draw();
  }
}

// --- direct manipulation -------------------------------------------------------------------
// Views go out at most two at a time: while one waits for its turn at the controller (which
// lets a newer view replace a waiting one), the newest is already on its way, and only the
// newest waits here, so a fast drag never builds a queue. Two requests on two connections may
// overtake each other: once all have been answered, the last view is sent once more, alone.
const MOST_VIEWS_IN_FLIGHT = 2;
const viewSender = {
  waiting: null, inFlight: 0, overlapped: false, last: null,
  busy() { return this.inFlight > 0 || this.waiting !== null; },
  send(view) {
    this.waiting = view;
    this.pump();
  },
  pump() {
    while (this.waiting && this.inFlight < MOST_VIEWS_IN_FLIGHT) {
      const view = this.waiting;
      this.waiting = null;
      if (this.inFlight > 0) this.overlapped = true;
      this.last = view;
      this.post(view);
    }
  },
  async post(view) {
    this.inFlight += 1;
    const text = 'view ' + view.zoom.toFixed(4) + ' ' + view.x.toFixed(2) + ' ' + view.y.toFixed(2);
    try {
      await api('/api/command', {command: text});
      notice('');
    } catch (e) {
      if (/unknown command/.test(e.message)) {
        wall.viewTaken = false;
        notice('This wall does not take views from the page yet: use the buttons.', true);
      } else notice(e.message, true);
      this.waiting = null;
      this.overlapped = false;
      scheduleStatus(0);
    } finally {
      this.inFlight -= 1;
      schedulePreview();
      if (this.inFlight === 0 && !this.waiting && this.overlapped) {
        this.overlapped = false;
        this.waiting = this.last;
      }
      this.pump();
    }
  },
};

function setView(view) {
  if (!wall.viewTaken) return;
  wall.view = view;
  draw();
  viewSender.send(view);
}

// The wall point under a page position.
function wallPoint(clientX, clientY) {
  const g = geometry(), box = canvas.getBoundingClientRect();
  const k = box.width / g.width;
  return [(clientX - box.left) / k, g.height - (clientY - box.top) / k];
}

const drag = {active: false, pointers: new Map(), start: null};

function gestureStart() {
  const points = [...drag.pointers.values()];
  const view = {...wall.view};
  if (points.length === 1) {
    drag.start = {view, point: wallPoint(points[0].x, points[0].y)};
  } else if (points.length >= 2) {
    const [a, b] = points;
    drag.start = {view, point: wallPoint((a.x + b.x) / 2, (a.y + b.y) / 2),
                  distance: Math.hypot(a.x - b.x, a.y - b.y) || 1};
  }
}

canvas.addEventListener('pointerdown', (e) => {
  if (e.button !== 0 && e.pointerType === 'mouse') return;
  try { canvas.setPointerCapture(e.pointerId); } catch (error) { /* a pointer already gone */ }
  drag.pointers.set(e.pointerId, {x: e.clientX, y: e.clientY});
  drag.active = true;
  canvas.classList.add('dragging');
  gestureStart();
  e.preventDefault();
});

canvas.addEventListener('pointermove', (e) => {
  if (!drag.pointers.has(e.pointerId)) return;
  drag.pointers.set(e.pointerId, {x: e.clientX, y: e.clientY});
  const points = [...drag.pointers.values()], s = drag.start;
  if (points.length === 1) {
    // Pixel for pixel at the wall's scale: the picture follows the pointer.
    const [x, y] = wallPoint(points[0].x, points[0].y);
    setView({zoom: s.view.zoom, x: s.view.x + x - s.point[0], y: s.view.y + y - s.point[1]});
  } else {
    const [a, b] = points;
    const [mx, my] = wallPoint((a.x + b.x) / 2, (a.y + b.y) / 2);
    const zoom = s.view.zoom * Math.hypot(a.x - b.x, a.y - b.y) / s.distance;
    // Zoomed about where the fingers started, then moved with them.
    const about = zoomedAbout(s.view, zoom, s.point[0], s.point[1]);
    setView({zoom: about.zoom, x: about.x + mx - s.point[0], y: about.y + my - s.point[1]});
  }
  e.preventDefault();
});

function pointerEnd(e) {
  if (!drag.pointers.delete(e.pointerId)) return;
  if (drag.pointers.size === 0) {
    drag.active = false;
    canvas.classList.remove('dragging');
  } else gestureStart();
}
canvas.addEventListener('pointerup', pointerEnd);
canvas.addEventListener('pointercancel', pointerEnd);

canvas.addEventListener('wheel', (e) => {
  e.preventDefault();
  const lines = e.deltaMode === 1 ? 33 : e.deltaMode === 2 ? 400 : 1;
  const factor = Math.exp(-e.deltaY * lines * 0.0015);
  const [x, y] = wallPoint(e.clientX, e.clientY);
  setView(zoomedAbout(wall.view, wall.view.zoom * factor, x, y));
}, {passive: false});

canvas.addEventListener('dblclick', (e) => {
  e.preventDefault();
  setView({zoom: 1, x: 0, y: 0});
});

// --- the operations ------------------------------------------------------------------------

document.querySelectorAll('[data-command]').forEach((button) =>
  button.addEventListener('click', () => command(button.dataset.command)));

$('start').addEventListener('click', () =>
  command('start ' + $('grid-w').value + ' ' + $('grid-h').value + ' ' + $('screen').value));
$('stop').addEventListener('click', () => command('stop'));
$('load').addEventListener('click', () => loadPicture($('image').value, null));
$('image').addEventListener('keydown', (e) => { if (e.key === 'Enter') $('load').click(); });
$('set-zoom-step').addEventListener('click', () => command('zoom-step ' + $('zoom-step').value));
$('set-pan-step').addEventListener('click', () => command('pan-step ' + $('pan-step').value));
$('set-bezel').addEventListener('click', () => command('bezel ' + $('bezel-w').value + ' ' + $('bezel-h').value));
$('fit').addEventListener('change', () => command('fit ' + $('fit').value));
$('orient').addEventListener('change', () => command('orient ' + ($('orient').checked ? 1 : 0)));

let libraryPicture = null; // the thumbnail of the picture last loaded from the library

async function loadPicture(path, thumbnail) {
  if (!path) { notice('Name a picture to load', true); return; }
  $('image').value = path;
  const answer = await command('load ' + path);
  if (answer !== null) {
    wall.view = {zoom: 1, x: 0, y: 0};
    libraryPicture = thumbnail;
    wall.picture = null;
    draw();
  }
}

// --- the log and the events ----------------------------------------------------------------

const LOG_KEPT = 2000; // pieces of text shown
function appendLog(text, colour) {
  const log = $('log');
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  const span = document.createElement('span');
  span.className = 'c-' + colour;
  span.textContent = text;
  log.appendChild(span);
  while (log.childNodes.length > LOG_KEPT) log.removeChild(log.firstChild);
  if (atEnd) log.scrollTop = log.scrollHeight;
}

function listen() {
  const events = new EventSource('/api/events');
  events.addEventListener('log', (e) => {
    const entry = JSON.parse(e.data);
    appendLog(entry.text, entry.colour);
    // Whatever sent a command (this page, the window, a script), the picture and the view may
    // have changed: the view is heard again once a drag has ended.
    if (/ sent /.test(entry.text)) schedulePreview();
    if (entry.text === "Command '" && !drag.active) {
      commandHeard = performance.now();
      scheduleStatus(500);
    }
  });
  events.addEventListener('state', (e) => {
    showState(JSON.parse(e.data).session);
    scheduleStatus(0);
    schedulePreview();
  });
  events.addEventListener('tile', (e) => {
    showTile(JSON.parse(e.data));
    draw();
  });
  events.addEventListener('open', () => notice(''));
  events.addEventListener('error', () => notice('connection to the controller lost; retrying', true));
}

// --- the library ---------------------------------------------------------------------------

async function showLibrary(path) {
  let listing;
  try {
    listing = await api('/api/library?path=' + encodeURIComponent(path));
  } catch (e) {
    notice('library: ' + e.message, true);
    return;
  }
  setField('library-folder', listing.folder || '');
  const nav = $('library-path'), folders = $('library-folders'), pictures = $('library-pictures');
  nav.textContent = folders.textContent = pictures.textContent = '';
  if (!listing.folder) return;
  const parts = listing.path ? listing.path.split('/').filter((p) => p) : [];
  const crumb = (label, target) => {
    const b = document.createElement('button');
    b.textContent = label;
    b.addEventListener('click', () => showLibrary(target));
    nav.appendChild(b);
  };
  crumb('Library', '');
  parts.forEach((part, i) => crumb(part, parts.slice(0, i + 1).join('/')));
  const prefix = parts.length ? parts.join('/') + '/' : '';
  for (const name of listing.folders) {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.textContent = name + '/';
    b.addEventListener('click', () => showLibrary(prefix + name));
    li.appendChild(b);
    folders.appendChild(li);
  }
  for (const picture of listing.pictures) {
    const li = document.createElement('li');
    li.className = 'picture';
    li.title = picture.file;
    const img = document.createElement('img');
    img.loading = 'lazy';
    img.alt = picture.name;
    img.src = '/api/thumbnail?path=' + encodeURIComponent(picture.path);
    const caption = document.createElement('span');
    caption.textContent = picture.name;
    li.append(img, caption);
    li.addEventListener('click', () => loadPicture(picture.file, img.complete && img.naturalWidth ? img : null));
    pictures.appendChild(li);
  }
}

$('set-library').addEventListener('click', async () => {
  try {
    await api('/api/library', {folder: $('library-folder').value});
    notice('');
    showLibrary('');
  } catch (e) {
    notice('library: ' + e.message, true);
  }
});

window.addEventListener('resize', draw);
listen();
refreshStatus();
showLibrary('');
schedulePreview();
