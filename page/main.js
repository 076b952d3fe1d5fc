'use strict';
// TovuVPN page: renders the state the backend reports and forwards the user's actions.
// Everything that comes from outside (server data, log lines, errors, links) reaches the
// document through textContent or attribute values only, never as markup.

// ---------------------------------------------------------------------------
// Fixed tables

const HILL_COLOUR = new Map([
  ['idle', '#33404f'],
  ['connecting', '#f0902b'],
  ['connected', '#2fb457'],
  ['disconnecting', '#f0902b'],
  ['failed', '#e5484d'],
]);
const CHAR_IMAGE = new Map([
  ['idle', 'character_idle'],
  ['connecting', 'character_busy'],
  ['connected', 'character_connected'],
  ['disconnecting', 'character_busy'],
  ['failed', 'character_failed'],
]);
const STATUS_TEXT = new Map([
  ['idle', '연결하려면 탭'],
  ['connecting', '연결 중…'],
  ['connected', '연결됨'],
  ['disconnecting', '연결 해제 중…'],
  ['failed', '연결 실패'],
]);
// What the character's picture shows in each state, for those who cannot see it.
const CHAR_ALT = new Map([
  ['idle', 'Tovu, 미소 짓는 얼굴'],
  ['connecting', 'Tovu, 놀란 얼굴'],
  ['connected', 'Tovu, 활짝 웃는 얼굴'],
  ['disconnecting', 'Tovu, 놀란 얼굴'],
  ['failed', 'Tovu, 눈물 어린 얼굴'],
]);
const COUNTRY_NAME = new Map([
  ['KR', '대한민국'], ['JP', '일본'], ['US', '미국'], ['SG', '싱가포르'], ['HK', '홍콩'],
  ['TW', '대만'], ['DE', '독일'], ['GB', '영국'], ['NL', '네덜란드'], ['FR', '프랑스'],
  ['CA', '캐나다'], ['AU', '호주'], ['IN', '인도'],
]);
const ADVICE_FALLBACK = '연결하지 못했습니다. 다시 시도하거나 다른 서버를 고르세요. 자세한 내용은 로그에 있습니다.';
const OVERLAYS = ['ov-servers', 'ov-settings', 'ov-premium'];
const AD_ROTATION_MS = 90000;
const GLOBE = '\u{1F310}';

// ---------------------------------------------------------------------------
// Page state

let current = 'idle';
let servers = [];
// A window started for a tray action gets the action before its first server list: it waits.
let listedOnce = false;
let markListed = () => {};
const firstList = new Promise((resolve) => { markListed = resolve; });
let autoMode = true;
let selectedId = null;
let connectedId = null;
let connectedServer = null;
let adCfg = { direct_link_url: '', free_connections: 3, cooldown_minutes: 10, premium: false };
let adLink = '';
let themeMode = 'system';

// Later calls win over slower earlier ones.
// Set while the client's own attempts run: {attempt, at (ms, null once under way), dropped}.
let recovery = null;
let recoveryTimer = null;
let shownState = 'idle';
let lastFailure = null;
let toldByFocus = false;
let adSeq = 0;
let diagSeq = 0;

const $ = (id) => document.getElementById(id);
let darkQuery = null;

// ---------------------------------------------------------------------------
// Bridge and storage

function invoke(cmd, args) {
  try {
    const bridge = window.tovu;
    if (!bridge || typeof bridge.invoke !== 'function') return Promise.reject('bridge unavailable');
    return Promise.resolve(bridge.invoke(cmd, args || {}));
  } catch (e) {
    return Promise.reject(e);
  }
}

// What the previous window showed, when the bridge kept it: {log: [{at, text}], logOpen}.
function keptSession() {
  try {
    const s = window.tovu && window.tovu.session;
    return s && typeof s === 'object' && Array.isArray(s.log) ? s : null;
  } catch (_) {
    return null;
  }
}

// Hands the bridge what the next window should show again; without such a bridge nothing is kept.
function remember(note) {
  try {
    const bridge = window.tovu;
    if (bridge && typeof bridge.remember === 'function') bridge.remember(note);
  } catch (_) {
    // Only the next window would miss it.
  }
}

function listen(event, handler) {
  try {
    const bridge = window.tovu;
    if (!bridge || typeof bridge.listen !== 'function') return Promise.reject('bridge unavailable');
    return Promise.resolve(bridge.listen(event, handler));
  } catch (e) {
    return Promise.reject(e);
  }
}

function errText(e) {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    const s = JSON.stringify(e);
    return s === undefined ? String(e) : s;
  } catch (_) {
    return String(e);
  }
}

function storeGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function storeSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (_) {
    // Without storage the page still works; nothing is remembered.
  }
}

// Stored counters: absent or not a number counts as 0.
function storedInt(key) {
  const n = Number.parseInt(storeGet(key) || '', 10);
  return Number.isFinite(n) ? n : 0;
}

// Settings numbers: fractions cut off, anything non-numeric is 0.
function cfgInt(v) {
  const n = typeof v === 'number' ? v : (typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN);
  return Number.isFinite(n) ? Math.trunc(n) : 0;
}

// ---------------------------------------------------------------------------
// Log

let logScrollPending = false;
// A client connected for days at a chatty level must not grow without bound: the newest lines stay.
const MAX_LOG_LINES = 5000;

// `opts.at`: the line's time (ms since the epoch), for lines shown again from an earlier window;
// `opts.kept`: the backend keeps this line itself (its own log events, or lines shown again).
function logLine(msg, opts) {
  const log = $('log');
  const at = opts && Number.isFinite(opts.at) ? opts.at : Date.now();
  const time = new Date(at).toLocaleTimeString();
  // One text node per line: appending never touches the lines already there.
  log.appendChild(document.createTextNode('[' + time + '] ' + msg + '\n'));
  while (log.childNodes.length > MAX_LOG_LINES) log.removeChild(log.firstChild);
  if (!(opts && opts.kept)) remember({ log: { at, text: String(msg) } });
  scrollLogSoon();
}

// Batch scrolling to the next frame so a burst of lines costs one layout.
function scrollLogSoon() {
  if (logScrollPending) return;
  logScrollPending = true;
  const run = () => {
    logScrollPending = false;
    const log = $('log');
    log.scrollTop = log.scrollHeight;
  };
  if (typeof window.requestAnimationFrame === 'function') window.requestAnimationFrame(run);
  else setTimeout(run, 0);
}

function setLogOpen(open) {
  remember({ logOpen: !!open });
  $('log').classList.toggle('hidden', !open);
  $('chev').classList.toggle('open', open);
  $('logs-toggle').setAttribute('aria-expanded', String(open));
  if (open) scrollLogSoon();
}

function eventText(payload) {
  if (typeof payload === 'string') return payload;
  if (payload !== null && typeof payload === 'object') {
    try {
      return JSON.stringify(payload);
    } catch (_) {
      return String(payload);
    }
  }
  return String(payload);
}

// ---------------------------------------------------------------------------
// Servers

function hasCreds(s) {
  return !!(s && s.credentials);
}

function loadOf(s) {
  const n = Number(s.load_percent);
  return Number.isFinite(n) && s.load_percent !== null && s.load_percent !== '' ? n : Infinity;
}

function findServer(id) {
  if (id === null || id === undefined) return null;
  return servers.find((s) => s.id === id) || null;
}

function fastestServer() {
  let best = null;
  for (const s of servers) {
    if (!hasCreds(s)) continue;
    if (best === null || loadOf(s) < loadOf(best)) best = s;
  }
  return best;
}

function effectiveServer() {
  return autoMode ? fastestServer() : findServer(selectedId);
}

function canConnect() {
  return hasCreds(effectiveServer());
}

function heartEnabledNow() {
  if (current === 'connecting' || current === 'disconnecting') return false;
  if (current === 'connected') return true;
  return canConnect();
}

// Not pressable is told with aria-disabled, never the disabled flag: a disabled button drops the
// keyboard focus, and the heart holds it across the busy states.
function syncHeart() {
  $('heart').setAttribute('aria-disabled', String(!heartEnabledNow()));
}

function pressHeart() {
  if (heartEnabledNow()) toggleConnect();
}

// Each text goes into the status region as a new element: WebKitGTK tells screen readers about
// inserted children, not about text changed in place. `detail` is heard but not shown.
function setStatus(text, detail, detailShown) {
  const news = el('p', 'status-news');
  const shown = el('span', null, text);
  shown.id = 'status-text';
  news.appendChild(shown);
  if (detail) {
    const more = el('span', detailShown ? 'status-why' : 'sr-only', detail);
    more.id = 'status-detail';
    news.appendChild(more);
  }
  document.querySelector('.status-text').replaceChildren(news);
}

// Screen readers keep the first name and description they read of an object WebKitGTK never
// reports changed: each change puts a fresh heart in place, so "where am I" reads the truth. A
// focused heart hands the focus to its successor, which the reader then speaks whole.
function renewHeart() {
  const old = $('heart');
  const focused = document.activeElement === old;
  const fresh = old.cloneNode(true);
  fresh.addEventListener('click', pressHeart);
  old.replaceWith(fresh);
  if (focused) fresh.focus();
  return focused;
}

// A change told once: by the renewed heart when it holds the focus, else by the window itself.
function tellChange(words) {
  const told = toldByFocus;
  toldByFocus = false;
  if (!window.tovu || typeof window.tovu.say !== 'function') return;
  if (!renewHeart() && !told && words) window.tovu.say(words);
}

// The heart's accessible name says what a press will do; while busy it names the change under way.
function syncHeartName() {
  const heart = $('heart');
  const busy = current === 'connecting' || current === 'disconnecting';
  heart.setAttribute('aria-label', busy ? STATUS_TEXT.get(current) : (current === 'connected' ? '연결 해제' : '연결'));
  heart.setAttribute('aria-busy', String(busy));
  // The bar takes the focus from the card while busy, so it carries the change's name itself.
  if (busy) $('progress').setAttribute('aria-label', STATUS_TEXT.get(current));
}

// The card and the busy bar take turns in one slot: keyboard focus follows whichever is shown,
// so it is never left on a hidden control.
function keepSlotFocus(hadFocus, busy) {
  if (!hadFocus) return;
  const shown = busy ? $('progress') : $('server-card');
  if (shown.contains(document.activeElement)) return;
  (busy ? $('progress') : $('card-open')).focus();
  // The bar is named after the change: the focus moving there already tells it.
  toldByFocus = busy;
}

function countryName(cc) {
  if (cc === null || cc === undefined || cc === '') return '';
  const code = String(cc).toUpperCase();
  return COUNTRY_NAME.get(code) || code;
}

function flagEmoji(cc) {
  if (typeof cc !== 'string' || cc.length !== 2) return GLOBE;
  const code = cc.toUpperCase();
  return String.fromCodePoint(0x1f1e6 + code.charCodeAt(0) - 65, 0x1f1e6 + code.charCodeAt(1) - 65);
}

function safeFlag(cc) {
  try {
    return flagEmoji(cc);
  } catch (_) {
    // A character outside the code-point range cannot become a flag.
    return GLOBE;
  }
}

function signalBars(loadPercent) {
  const load = Number(loadPercent);
  const known = loadPercent !== null && loadPercent !== undefined && loadPercent !== '' && Number.isFinite(load);
  let lit = 4;
  let colour = '#2fb457';
  if (known && load >= 80) {
    lit = 1;
    colour = '#e5484d';
  } else if (known && load >= 60) {
    lit = 2;
    colour = '#f0902b';
  } else if (known && load >= 33) {
    lit = 3;
    colour = '#ffc107';
  }
  const wrap = document.createElement('span');
  wrap.className = 'bars';
  wrap.setAttribute('aria-hidden', 'true');
  wrap.style.setProperty('--bar-on', colour);
  for (let i = 0; i < 4; i++) {
    const bar = document.createElement('span');
    bar.className = i < lit ? 'bar' : 'bar off';
    wrap.appendChild(bar);
  }
  return wrap;
}

function updateCard() {
  const shown = current === 'connected' && connectedServer ? connectedServer : effectiveServer();
  const flag = $('flag');
  flag.textContent = shown ? safeFlag(shown.country_code) : GLOBE;
  // A flag is read as its country's name; the globe says nothing the name does not.
  const country = shown ? countryName(shown.country_code) : '';
  if (country) {
    flag.removeAttribute('aria-hidden');
    flag.setAttribute('role', 'img');
    flag.setAttribute('aria-label', country);
  } else {
    flag.removeAttribute('role');
    flag.removeAttribute('aria-label');
    flag.setAttribute('aria-hidden', 'true');
  }
  $('srv-name').textContent = shown ? String(shown.name ?? '') : '서버 없음';
  $('auto-badge').hidden = !(autoMode && shown);
}

async function loadServers() {
  const buttons = [$('refresh'), $('ov-refresh')];
  // Disabling drops the keyboard focus; it goes back to the same button afterwards.
  const focused = buttons.find((b) => b === document.activeElement) || null;
  buttons.forEach((b) => { b.disabled = true; });
  try {
    const list = await invoke('list_servers');
    renderServers(list);
    logLine('서버 ' + servers.length + '개 로드');
  } catch (e) {
    logLine('서버 목록 실패: ' + errText(e));
  } finally {
    listedOnce = true;
    markListed();
    buttons.forEach((b) => { b.disabled = false; });
    const lost = !document.activeElement || document.activeElement === document.body;
    if (focused && lost && focused.getClientRects().length > 0 && !focused.closest('[inert]')) focused.focus();
  }
}

function renderServers(list) {
  servers = Array.isArray(list) ? list.filter((s) => s !== null && typeof s === 'object') : [];
  if (!autoMode && !findServer(selectedId)) {
    autoMode = true;
    storeSet('tovu_auto', '1');
  }
  updateCard();
  renderServerList();
  syncHeart();
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function renderServerList() {
  const box = $('server-list');
  box.replaceChildren();
  if (servers.length === 0) {
    box.appendChild(el('div', 'list-empty', '서버를 불러오는 중…'));
    return;
  }
  if (servers.some(hasCreds)) {
    const row = el('button', 'srow fastest' + (autoMode ? ' selected' : ''));
    row.type = 'button';
    row.setAttribute('role', 'radio');
    row.setAttribute('aria-checked', String(autoMode));
    row.appendChild(decor(el('span', 'srow-icon', '⚡')));
    const main = el('span', 'srow-main');
    main.appendChild(el('span', 'srow-title', '가장 빠른 서버 (자동)'));
    row.appendChild(main);
    if (autoMode) row.appendChild(starMark());
    row.addEventListener('click', selectAuto);
    box.appendChild(row);
  }
  box.appendChild(el('div', 'list-header', '전체 서버'));
  for (const s of servers) {
    const ok = hasCreds(s);
    const selected = !autoMode && s.id === selectedId;
    const row = el('button', 'srow' + (selected ? ' selected' : ''));
    row.type = 'button';
    row.disabled = !ok;
    row.setAttribute('role', 'radio');
    row.setAttribute('aria-checked', String(selected));
    // The country line names the flag's country already.
    row.appendChild(decor(el('span', 'srow-icon', safeFlag(s.country_code))));
    const main = el('span', 'srow-main' + (ok ? '' : ' muted'));
    main.appendChild(el('span', 'srow-country', countryName(s.country_code)));
    const city = el('span', 'srow-city');
    city.appendChild(el('span', 'srow-name', String(s.name ?? '')));
    if (s.is_free === true) city.appendChild(el('span', 'free-badge', 'FREE'));
    main.appendChild(city);
    row.appendChild(main);
    if (ok) {
      row.appendChild(signalBars(s.load_percent));
      if (selected) row.appendChild(starMark());
      const id = s.id;
      row.addEventListener('click', () => selectServer(id));
    } else {
      row.appendChild(el('span', 'coming-badge', '준비 중'));
    }
    box.appendChild(row);
  }
  rovingStops(box);
}

function decor(node) {
  node.setAttribute('aria-hidden', 'true');
  return node;
}

// The list is one radio group: one Tab stop (the chosen row, else the first that can be chosen),
// the arrow keys move between rows. Moving does not choose: choosing connects.
function rowsOf(box) {
  return [...box.querySelectorAll('.srow')].filter((r) => !r.disabled);
}

function rovingStops(box) {
  const rows = rowsOf(box);
  const stop = rows.find((r) => r.getAttribute('aria-checked') === 'true') || rows[0];
  rows.forEach((r) => { r.tabIndex = r === stop ? 0 : -1; });
}

function moveInRows(e) {
  const keys = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1, Home: 0, End: 0 };
  if (!(e.key in keys) || e.altKey || e.ctrlKey || e.metaKey) return;
  const rows = rowsOf($('server-list'));
  const at = rows.indexOf(document.activeElement);
  if (at < 0) return;
  e.preventDefault();
  let next;
  if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = rows.length - 1;
  else next = (at + keys[e.key] + rows.length) % rows.length;
  rows.forEach((r, i) => { r.tabIndex = i === next ? 0 : -1; });
  rows[next].focus();
}

// The selection is told by aria-checked; the star only shows it.
function starMark() {
  const star = el('span', 'star', '★');
  star.setAttribute('aria-hidden', 'true');
  return star;
}

function selectAuto() {
  autoMode = true;
  storeSet('tovu_auto', '1');
  updateCard();
  renderServerList();
  overlayReturn = $('card-open');
  closeOverlay('ov-servers');
  const s = effectiveServer();
  if (s) maybeConnectTo(s.id);
  syncHeart();
}

function selectServer(id) {
  const s = findServer(id);
  if (!hasCreds(s)) return;
  autoMode = false;
  selectedId = id;
  storeSet('tovu_auto', '0');
  storeSet('tovu_server', String(id));
  updateCard();
  renderServerList();
  overlayReturn = $('card-open');
  closeOverlay('ov-servers');
  maybeConnectTo(id);
  syncHeart();
}

function maybeConnectTo(id) {
  if (current === 'connecting' || current === 'disconnecting') return;
  if (current === 'connected' && connectedId === id) return;
  const s = findServer(id);
  if (!hasCreds(s)) return;
  logLine('연결 시도: ' + s.name + ' (' + s.host + ':' + s.port + ')');
  adGateThenConnect(id).catch((e) => logLine('연결 오류: ' + errText(e)));
}

// ---------------------------------------------------------------------------
// Connection state

// The backend says so in the log when the kill switch holds traffic back for a reconnect; it holds
// until the tunnel is back or the user ends it.
const KILL_SWITCH_HOLDING = '킬 스위치가 다시 연결될 때까지 인터넷을 막는 중';
const KILL_SWITCH_HOLD_LOG = '[kill switch] 다시 연결될 때까지';
let killSwitchHolding = false;

function noteKillSwitch(text) {
  if (!text.startsWith(KILL_SWITCH_HOLD_LOG) || killSwitchHolding) return;
  killSwitchHolding = true;
  showHolding();
}

// Added to the state line the state itself set, so nothing is announced again.
function showHolding() {
  if (!killSwitchHolding || (current !== 'failed' && current !== 'connecting')) return;
  const shown = $('status-text');
  if (shown && !shown.textContent.includes(KILL_SWITCH_HOLDING)) shown.textContent += ' · ' + KILL_SWITCH_HOLDING;
}

// `quiet`: a state shown again in a new window, whose log already says how it came about.
// The server as the card names it: its country, then its name.
function serverWords(data) {
  if (!data || !data.server || !data.server.name) return '';
  const country = countryName(data.server.country_code);
  return ', ' + (country ? country + ' ' : '') + String(data.server.name);
}

// The client's own attempts to bring the tunnel back: which one, and the time to it, counted down
// on the screen; a screen reader hears it once, when it starts.
function showRecovery(why) {
  clearInterval(recoveryTimer);
  const r = recovery;
  const left = () => (r.at === null ? 0 : Math.max(0, Math.ceil((r.at - Date.now()) / 1000)));
  const count = () => r.attempt + '번째 시도' + (left() > 0 ? ' · ' + left() + '초 후' : '');
  const heardOnce = (why ? ', ' + why : '') + ', ' + r.attempt + '번째 시도' + (left() > 0 ? ', ' + left() + '초 후' : '');
  setStatus('다시 연결 중', heardOnce);
  const shown = el('span', 'status-count', ' ' + count());
  shown.id = 'status-count';
  shown.setAttribute('aria-hidden', 'true');
  document.querySelector('.status-news').appendChild(shown);
  if (r.at !== null) {
    recoveryTimer = setInterval(() => {
      if (recovery !== r) return clearInterval(recoveryTimer);
      shown.textContent = ' ' + count();
      if (left() === 0) clearInterval(recoveryTimer);
    }, 1000);
  }
}

// What went wrong and what to try, in the backend's words; the core's own line stays in the log.
function statusDetail(data) {
  const advice = data && typeof data.advice === 'string' && data.advice !== '' ? data.advice : ADVICE_FALLBACK;
  return ' ' + advice;
}

function renderState(state, data, quiet) {
  current = state === null || state === undefined || state === '' ? 'idle' : String(state);
  if (current === 'connected' || current === 'idle' || current === 'disconnecting') killSwitchHolding = false;
  const busy = current === 'connecting' || current === 'disconnecting';
  const known = HILL_COLOUR.has(current);

  document.documentElement.style.setProperty('--hill', known ? HILL_COLOUR.get(current) : HILL_COLOUR.get('idle'));

  const img = $('char-img');
  const image = known ? CHAR_IMAGE.get(current) : 'character_idle';
  img.src = 'assets/' + image + '.png';
  img.alt = CHAR_ALT.get(known ? current : 'idle');
  img.className = 'char ' + (busy ? 'busy' : current);

  const heart = $('heart');
  heart.className = 'heart ' + (busy ? 'busy' : current);
  syncHeart();
  syncHeartName();

  const slotFocus = document.querySelector('.status-slot').contains(document.activeElement);
  $('progress').hidden = !busy;
  const card = $('server-card');
  card.hidden = busy;
  keepSlotFocus(slotFocus, busy);
  card.classList.toggle('connected', current === 'connected');

  const was = shownState;
  const retry = current === 'failed' && data && data.retry && Number.isFinite(Number(data.retry.attempt))
    ? { attempt: Number(data.retry.attempt), at: Date.now() + Math.max(0, Number(data.retry.after_ms) || 0) }
    : null;
  if (current === 'failed') {
    const reason = data && data.reason !== undefined && data.reason !== null ? String(data.reason) : 'UNKNOWN';
    const message = data && data.message !== undefined && data.message !== null && data.message !== ''
      ? ' \u2014 ' + String(data.message) : '';
    if (!quiet) logLine('연결 실패 [' + reason + ']' + message);
    if (retry) {
      recovery = { attempt: retry.attempt, at: retry.at, dropped: was === 'connected' || (recovery && recovery.dropped) };
      showRecovery(was === 'connected' ? '연결이 끊어짐' : '');
    } else {
      recovery = null;
      setStatus('연결 실패', statusDetail(data), true);
    }
  } else if (current === 'connecting' && recovery) {
    recovery.at = null;
    showRecovery('');
  } else if (current === 'connected' && recovery) {
    recovery = null;
    setStatus(STATUS_TEXT.get(current), ', 다시 연결됨' + serverWords(data));
  } else {
    recovery = null;
    setStatus(STATUS_TEXT.get(current) || '', current === 'connected' ? serverWords(data) : '');
  }
  showHolding();
  shownState = current;
  document.documentElement.classList.toggle('recovering', !!recovery);
  if (recovery) document.documentElement.style.setProperty('--hill', HILL_COLOUR.get('connecting'));
  if (current === 'failed') lastFailure = data;

  if (current === 'connected' && data && data.server) {
    connectedServer = data.server;
    connectedId = data.server.id;
    updateCard();
  } else if (current === 'idle' || current === 'failed') {
    connectedServer = null;
    connectedId = null;
  }

  invoke('set_tray_connected', { connected: current === 'connected' }).catch(() => {});
}

// The words a screen reader is given for a state just entered: the status and its heard detail.
function changeWords() {
  const shown = $('status-text');
  const more = $('status-detail');
  return (shown ? shown.textContent : '') + (more ? more.textContent : '');
}

async function toggleConnect() {
  if (current === 'connecting' || current === 'disconnecting') return;
  if (current === 'connected') {
    try {
      await invoke('disconnect');
    } catch (e) {
      logLine('해제 오류: ' + errText(e));
    }
    return;
  }
  const s = effectiveServer();
  if (!s) {
    setStatus('서버를 선택하세요');
    return;
  }
  if (!hasCreds(s)) {
    setStatus('미지원 서버입니다');
    return;
  }
  logLine('연결 시도: ' + s.name + ' (' + s.host + ':' + s.port + ')');
  try {
    await adGateThenConnect(s.id);
  } catch (e) {
    logLine('연결 오류: ' + errText(e));
  }
}

// `asked`: the server the command line named; the last command stands, so it may switch.
function trayAction(kind, asked) {
  if (kind === 'connect' && !listedOnce) {
    firstList.then(() => trayAction(kind, asked));
    return;
  }
  if (kind === 'connect') {
    const named = typeof asked === 'string' ? findServer(asked) : null;
    if (typeof asked === 'string' && !named) {
      logLine('연결 불가: 목록에 없는 서버 ' + asked);
      return;
    }
    const busy = current === 'connected' || current === 'connecting' || current === 'disconnecting';
    if (busy && (!named || (current === 'connected' && connectedId === named.id))) return;
    const s = named || effectiveServer();
    if (!hasCreds(s)) {
      logLine('트레이 연결 불가: 사용 가능한 서버 없음');
      return;
    }
    logLine('연결 시도(트레이): ' + s.name + ' (' + s.host + ':' + s.port + ')');
    adGateThenConnect(s.id).catch((e) => logLine('연결 오류: ' + errText(e)));
  } else if (kind === 'disconnect') {
    if (current !== 'connected') return;
    invoke('disconnect').catch((e) => logLine('해제 오류: ' + errText(e)));
  }
}

// ---------------------------------------------------------------------------
// Ad gate

function isPremium() {
  return !!(adCfg && adCfg.premium) || storeGet('tovu_premium') === '1';
}

function adShouldShow(count) {
  if (isPremium()) return false;
  const link = adCfg && typeof adCfg.direct_link_url === 'string' ? adCfg.direct_link_url : '';
  if (link === '') return false;
  if (count <= cfgInt(adCfg.free_connections)) return false;
  const last = storedInt('tovu_ad_last');
  if (last > 0 && Date.now() - last < cfgInt(adCfg.cooldown_minutes) * 60000) return false;
  return true;
}

function adGateThenConnect(serverId) {
  const count = storedInt('tovu_ad_count') + 1;
  storeSet('tovu_ad_count', String(count));
  if (adShouldShow(count)) {
    invoke('open_url', { url: adCfg.direct_link_url }).catch(() => {});
    storeSet('tovu_ad_last', String(Date.now()));
    logLine('광고 표시(연결 전)');
  }
  return invoke('connect', { serverId });
}

// ---------------------------------------------------------------------------
// Overlays

// An open overlay is a modal dialog: the home screen behind it is inert and hidden from
// assistive technology, the focus moves into it and stays there, and closing it hands the
// focus back to the control that opened it (or, with none, to the overlay's usual opener).
const OVERLAY_OPENER = { 'ov-servers': 'card-open', 'ov-settings': 'gear', 'ov-premium': 'crown-left' };
let overlayReturn = null;

function setOverlayShown(id, shown) {
  const ov = $(id);
  if (!ov) return;
  ov.hidden = !shown;
  ov.setAttribute('aria-hidden', shown ? 'false' : 'true');
  // Keeps keyboard focus out of an overlay that has slid away.
  ov.inert = !shown;
}

function openOverlayId() {
  return OVERLAYS.find((id) => $(id) && !$(id).hidden) || null;
}

function setHomeInert(on) {
  const home = document.querySelector('.app');
  home.inert = on;
  if (on) home.setAttribute('aria-hidden', 'true');
  else home.removeAttribute('aria-hidden');
}

function tabStops(root) {
  return [...root.querySelectorAll('button, [tabindex]')]
    .filter((node) => !node.disabled && node.tabIndex >= 0 && node.getClientRects().length > 0);
}

function openOverlay(id) {
  const active = document.activeElement;
  // Switching from one overlay to another keeps the first one's way back.
  if (!OVERLAYS.some((o) => $(o).contains(active))) {
    overlayReturn = active && active !== document.body ? active : null;
  }
  OVERLAYS.forEach((o) => setOverlayShown(o, false));
  setOverlayShown(id, true);
  if (id === 'ov-settings') SWITCHES.forEach(refreshSwitch);
  setHomeInert(true);
  const first = tabStops($(id))[0];
  if (first) first.focus();
}

function closeOverlay(id) {
  const ov = $(id);
  if (!ov || ov.hidden) {
    setOverlayShown(id, false);
    return;
  }
  const hadFocus = ov.contains(document.activeElement) || document.activeElement === document.body;
  setOverlayShown(id, false);
  if (openOverlayId()) return;
  setHomeInert(false);
  const back = overlayReturn && overlayReturn.isConnected ? overlayReturn : $(OVERLAY_OPENER[id]);
  overlayReturn = null;
  if (!hadFocus) return;
  back.focus();
  // The card is hidden while busy; the busy bar stands in its place.
  if (document.activeElement !== back && !$('progress').hidden) $('progress').focus();
}

// Tab and Shift+Tab go round the open overlay's controls and never leave it. On the home screen
// they go round too: past the last control the engine would hand the focus to the web view's own
// unnamed container.
function trapTab(e) {
  // WebKitGTK reports Shift+Tab (ISO_Left_Tab) with the key "Unidentified"; its code is still Tab.
  if (e.key !== 'Tab' && e.code !== 'Tab') return;
  const id = openOverlayId();
  const root = id ? $(id) : document.querySelector('.app');
  const stops = tabStops(root);
  const active = document.activeElement;
  const inside = root.contains(active);
  // With the focus on no control yet, the engine's own first step stands.
  if (!id && !inside) return;
  if (stops.length === 0) {
    e.preventDefault();
    return;
  }
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (!inside || (e.shiftKey ? active === first : active === last)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  }
}

function closeAllOverlays() {
  OVERLAYS.forEach(closeOverlay);
}

// ---------------------------------------------------------------------------
// Theme

function resolveTheme(mode) {
  if (mode === 'system') return darkQuery && darkQuery.matches ? 'dark' : 'light';
  return mode;
}

function applyTheme() {
  document.documentElement.setAttribute('data-theme', String(resolveTheme(themeMode)));
  document.querySelectorAll('[data-theme-set]').forEach((row) => {
    const on = row.getAttribute('data-theme-set') === themeMode;
    row.classList.toggle('active', on);
    row.setAttribute('aria-checked', String(on));
  });
}

// ---------------------------------------------------------------------------
// Switches the backend keeps: start at login, and bringing a dropped tunnel back

const SWITCHES = [
  { row: 'row-autostart', trail: 'autostart-trail', get: 'get_autostart', set: 'set_autostart',
    failed: '자동 시작 설정 실패: ' },
  { row: 'row-reconnect', trail: 'reconnect-trail', get: 'get_auto_reconnect', set: 'set_auto_reconnect',
    failed: '자동 재연결 설정 실패: ' },
  { row: 'row-killswitch', trail: 'killswitch-trail', get: 'get_kill_switch', set: 'set_kill_switch',
    failed: '킬 스위치 설정 실패: ' },
];

// What the backend keeps is the setting: read it each time the settings open.
async function refreshSwitch(sw) {
  const row = $(sw.row);
  try {
    showSwitch(sw, await invoke(sw.get) === true);
    row.disabled = false;
  } catch (_) {
    // A host without the setting: the row stays, switched off and unusable.
    showSwitch(sw, false);
    row.disabled = true;
    $(sw.trail).textContent = '사용 불가';
  }
}

function showSwitch(sw, on) {
  $(sw.row).setAttribute('aria-checked', String(on));
  $(sw.trail).textContent = on ? '켬' : '끔';
}

async function toggleSwitch(sw) {
  const row = $(sw.row);
  if (row.disabled) return;
  const want = row.getAttribute('aria-checked') !== 'true';
  try {
    await invoke(sw.set, { enabled: want });
    showSwitch(sw, want);
    // Off stops a recovery under way: what stays is the failure it was recovering from.
    if (sw.row === 'row-reconnect' && !want && recovery && current === 'failed') {
      recovery = null;
      clearInterval(recoveryTimer);
      document.documentElement.classList.remove('recovering');
      document.documentElement.style.setProperty('--hill', HILL_COLOUR.get('failed'));
      setStatus('연결 실패', statusDetail(lastFailure), true);
    }
  } catch (e) {
    logLine(sw.failed + errText(e));
  }
}

// ---------------------------------------------------------------------------
// Diagnostics

async function runDiag() {
  const reveal = $('diag-reveal');
  const seq = ++diagSeq;
  reveal.hidden = false;
  reveal.className = 'set-reveal';
  reveal.textContent = '연결 확인 중…';
  try {
    const res = await invoke('connection_test');
    if (seq !== diagSeq) return;
    const ip = res && res.ip !== undefined && res.ip !== null ? String(res.ip) : '';
    if (res && res.via_vpn === true) {
      reveal.classList.add('diag-ok');
      reveal.textContent = '✓ VPN 통과 중 (서버 IP) · 현재 IP: ' + ip;
    } else {
      reveal.classList.add('diag-warn');
      reveal.textContent = '⚠ VPN 미적용 (직접 연결) · 현재 IP: ' + ip;
    }
  } catch (e) {
    if (seq !== diagSeq) return;
    reveal.classList.add('diag-err');
    reveal.textContent = errText(e) === 'TIMEOUT' ? '네트워크 응답 없음' : '인터넷 연결 없음';
  }
}

// ---------------------------------------------------------------------------
// Ad bar

function showHouseAd() {
  $('ad-img').hidden = true;
  $('ad-img').removeAttribute('src');
  $('ad-house').hidden = false;
  adLink = '';
}

async function loadAd() {
  const seq = ++adSeq;
  let res = null;
  try {
    res = await invoke('get_ad');
  } catch (_) {
    res = null;
  }
  if (seq !== adSeq) return;
  if (res && typeof res.image === 'string' && res.image !== '') {
    const img = $('ad-img');
    img.src = res.image;
    img.hidden = false;
    $('ad-house').hidden = true;
    adLink = typeof res.link === 'string' ? res.link : '';
  } else {
    showHouseAd();
  }
}

function onAdClick() {
  if (adLink !== '') {
    invoke('open_url', { url: adLink }).catch((e) => logLine('광고 열기 실패: ' + errText(e)));
  } else {
    openOverlay('ov-premium');
  }
}

// ---------------------------------------------------------------------------
// Start-up

function isActivationKey(e) {
  return e.key === 'Enter' || e.key === ' ' || e.key === 'Spacebar';
}

function attachHandlers() {
  $('heart').addEventListener('click', pressHeart);
  $('character').addEventListener('click', toggleConnect);

  const card = $('server-card');
  const cardOpen = $('card-open');
  card.addEventListener('click', () => openOverlay('ov-servers'));
  cardOpen.addEventListener('keydown', (e) => {
    if (e.target !== cardOpen || !isActivationKey(e)) return;
    e.preventDefault();
    openOverlay('ov-servers');
  });
  $('refresh').addEventListener('click', (e) => {
    e.stopPropagation();
    loadServers();
  });
  $('refresh').addEventListener('keydown', (e) => e.stopPropagation());
  $('ov-refresh').addEventListener('click', () => loadServers());
  $('server-list').addEventListener('keydown', moveInRows);

  $('gear').addEventListener('click', () => openOverlay('ov-settings'));
  $('crown-left').addEventListener('click', () => openOverlay('ov-premium'));
  $('tier').addEventListener('click', () => openOverlay('ov-premium'));
  document.querySelectorAll('[data-close]').forEach((btn) => {
    btn.addEventListener('click', () => closeOverlay(btn.getAttribute('data-close')));
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' || e.key === 'Esc') closeAllOverlays();
  });
  document.addEventListener('keydown', trapTab);

  document.querySelectorAll('[data-theme-set]').forEach((row) => {
    row.addEventListener('click', () => {
      themeMode = row.getAttribute('data-theme-set');
      storeSet('tovu_theme', themeMode);
      applyTheme();
    });
  });
  const flip = (row, id) => {
    $(id).hidden = !$(id).hidden;
    $(row).setAttribute('aria-expanded', String(!$(id).hidden));
  };
  $('row-language').addEventListener('click', () => flip('row-language', 'language-reveal'));
  $('row-privacy').addEventListener('click', () => flip('row-privacy', 'privacy-reveal'));
  $('row-support').addEventListener('click', () => flip('row-support', 'support-reveal'));
  for (const sw of SWITCHES) $(sw.row).addEventListener('click', () => toggleSwitch(sw));
  $('row-diag').addEventListener('click', runDiag);
  // The user asked to read the log: the focus goes there, not back to the gear.
  $('row-log').addEventListener('click', () => {
    setLogOpen(true);
    overlayReturn = $('log');
    closeOverlay('ov-settings');
  });
  $('row-coupon').addEventListener('click', () => openOverlay('ov-premium'));

  const adbar = $('adbar');
  adbar.addEventListener('click', onAdClick);
  adbar.addEventListener('keydown', (e) => {
    if (e.target !== adbar || !isActivationKey(e)) return;
    e.preventDefault();
    onAdClick();
  });

  $('logs-toggle').addEventListener('click', () => {
    setLogOpen($('log').classList.contains('hidden'));
  });
}

async function init() {
  if (window.matchMedia) {
    darkQuery = window.matchMedia('(prefers-color-scheme: dark)');
    const onChange = () => { if (themeMode === 'system') applyTheme(); };
    if (typeof darkQuery.addEventListener === 'function') darkQuery.addEventListener('change', onChange);
    else if (typeof darkQuery.addListener === 'function') darkQuery.addListener(onChange);
  }
  const storedTheme = storeGet('tovu_theme');
  themeMode = storedTheme === null ? 'system' : storedTheme;
  applyTheme();

  const storedAuto = storeGet('tovu_auto');
  autoMode = storedAuto === null ? true : storedAuto === '1';
  selectedId = storeGet('tovu_server');

  const handlers = [
    ['vpn://state', (e) => {
      const p = e && e.payload !== null && typeof e.payload === 'object' ? e.payload : {};
      renderState(p.state, p.data);
      tellChange(changeWords());
    }],
    ['vpn://log', (e) => {
      const text = eventText(e ? e.payload : undefined);
      logLine(text, { kept: true, at: e ? e.at : undefined });
      noteKillSwitch(text);
    }],
    ['tray://connect', (e) => trayAction('connect', e && e.payload ? e.payload.serverId : undefined)],
    ['tray://disconnect', () => trayAction('disconnect')],
  ];
  for (const [name, fn] of handlers) {
    try {
      await listen(name, fn);
    } catch (_) {
      // A missing event only costs that feature; the rest of the page keeps working.
    }
  }

  attachHandlers();

  // A window opened again shows the log and fold of the one before it, with the lines' own times.
  const session = keptSession();
  const reopened = !!session && session.log.length > 0;
  if (session) {
    for (const line of session.log) {
      if (line && typeof line === 'object') logLine(String(line.text), { at: Number(line.at), kept: true });
    }
    if (session.logOpen === true) setLogOpen(true);
  }

  invoke('register_guest').then(
    () => { if (!reopened) logLine('게스트 등록 완료'); },
    (e) => logLine('게스트 등록 보류: ' + errText(e)),
  );

  try {
    const st = await invoke('get_state');
    renderState(st && st.state, st && st.data, reopened);
  } catch (_) {
    renderState('idle', null);
  }

  try {
    const cfg = await invoke('get_ad_config');
    if (cfg !== null && typeof cfg === 'object') adCfg = cfg;
  } catch (_) {
    // Defaults hold an empty link, so no ad opens.
  }

  await loadServers();

  loadAd();
  setInterval(loadAd, AD_ROTATION_MS);
}

document.addEventListener('DOMContentLoaded', init);
