// Shared test harness: a static server for page/ with the production content policy, a
// scriptable fake of the host bridge, and one of two engines (PAGE_ENGINE):
//   chromium  Debian's Chromium through playwright-core (the default);
//   webkit    WebKitGTK 4.1, the engine the application ships, through WebKitWebDriver.
// Both are driven through the same page interface, so every test runs unchanged in either.
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { join, normalize, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { PNG } from 'pngjs';
import { WebKitEngine } from './webkit.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const PAGE_DIR = join(here, '..', '..', 'page');
export const ARTIFACTS = join(here, 'artifacts');
export const ENGINE = process.env.PAGE_ENGINE || 'chromium';
export const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// Scripts that must run before the page's own, by key. An engine without init scripts asks for
// index.html?init=KEY and gets the script tag as the first thing in <head>.
const initScripts = new Map();
let initSeq = 0;
export function registerInitScript(source) {
  const key = String(++initSeq);
  initScripts.set(key, source);
  return key;
}

function startServer() {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const path = decodeURIComponent(url.pathname);
    if (path === '/__init.js' && initScripts.has(url.searchParams.get('init'))) {
      res.writeHead(200, { 'Content-Type': TYPES['.js'], 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store' });
      res.end(initScripts.get(url.searchParams.get('init')));
      return;
    }
    const rel = normalize(path === '/' ? '/index.html' : path).replace(/^([/\\])+/, '');
    const file = join(PAGE_DIR, rel);
    if (!file.startsWith(PAGE_DIR) || !existsSync(file)) {
      res.writeHead(404, { 'Content-Security-Policy': CSP });
      res.end('not found');
      return;
    }
    try {
      let body = await readFile(file);
      const init = url.searchParams.get('init');
      if (extname(file) === '.html' && init && initScripts.has(init)) {
        body = body.toString('utf8').replace('<head>', `<head><script src="/__init.js?init=${init}"></script>`);
      }
      res.writeHead(200, {
        'Content-Type': TYPES[extname(file)] || 'application/octet-stream',
        'Content-Security-Policy': CSP,
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(500);
      res.end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

// Everything one test file needs: a server and a browser, shared by its tests.
export function useBrowser() {
  const env = { browser: null, server: null, base: '' };
  before(async () => {
    env.server = await startServer();
    env.base = `http://127.0.0.1:${env.server.address().port}/`;
    if (ENGINE === 'webkit') {
      env.browser = new WebKitEngine();
      return;
    }
    if (ENGINE !== 'chromium') throw new Error('PAGE_ENGINE must be chromium or webkit, not ' + ENGINE);
    env.browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--lang=ko-KR',
      ],
    });
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.server) await new Promise((r) => env.server.close(r));
  });
  return env;
}

export const DEFAULT_RESPONSES = {
  register_guest: { resolve: 'guest-uuid' },
  get_state: { resolve: { state: 'idle' } },
  get_ad_config: { resolve: { direct_link_url: '', free_connections: 3, cooldown_minutes: 10, premium: false } },
  list_servers: { resolve: [] },
  get_ad: { resolve: { image: '', link: '' } },
  connect: { resolve: null },
  disconnect: { resolve: null },
  open_url: { resolve: null },
  set_tray_connected: { resolve: null },
  connection_test: { resolve: { ip: '203.0.113.7', via_vpn: false } },
  get_autostart: { resolve: false },
  set_autostart: { resolve: null },
  get_auto_reconnect: { resolve: true },
  set_auto_reconnect: { resolve: null },
  get_kill_switch: { resolve: false },
  set_kill_switch: { resolve: null },
};

// Runs in the page before its scripts: the host's bridge, faked. Every call is recorded;
// each command answers from __bridge.responses ({resolve}, {reject} or {hold}), and held
// calls can be settled later from the test.
function fakeBridge(responses, session) {
  const b = {
    responses,
    kept: [],
    said: [],
    calls: [],
    order: [],
    handlers: {},
    held: [],
    emit(name, payload) {
      const list = b.handlers[name] || [];
      for (const h of list) h(arguments.length > 1 ? { payload } : {});
      return list.length;
    },
    settle(cmd, how, value) {
      const i = b.held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error('nothing held for ' + cmd);
      const [h] = b.held.splice(i, 1);
      if (how === 'resolve') h.resolve(value);
      else h.reject(value);
    },
  };
  window.__bridge = b;
  window.tovu = {
    invoke(cmd, args) {
      b.calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      b.order.push('invoke:' + cmd);
      const r = b.responses[cmd];
      if (!r) return Promise.reject('Command ' + cmd + ' not found');
      if (r.hold) return new Promise((resolve, reject) => b.held.push({ cmd, resolve, reject }));
      if ('reject' in r) return Promise.reject(r.reject);
      return Promise.resolve(JSON.parse(JSON.stringify(r.resolve === undefined ? null : r.resolve)));
    },
    // What a resident keeps for the next window, and what it handed this one.
    session: session === undefined ? null : session,
    remember(note) {
      b.kept.push(JSON.parse(JSON.stringify(note)));
    },
    // What the window is asked to have a screen reader say.
    say(text) {
      b.said.push(String(text));
    },
    listen(name, handler) {
      b.order.push('listen:' + name);
      (b.handlers[name] = b.handlers[name] || []).push(handler);
      // Registration completes a few turns later, as over a real bridge.
      return Promise.resolve().then(() => Promise.resolve()).then(() => Promise.resolve()).then(() => {
        b.order.push('registered:' + name);
      });
    },
  };
}

// Runs in the page before its scripts where the engine cannot emulate these itself: collects
// uncaught errors, and stands in for the colour-scheme media query, which the page reads only
// from script (its style sheet follows data-theme).
function pageHooks(opts) {
  window.__errors = [];
  window.addEventListener('error', (e) => window.__errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => window.__errors.push('unhandled: ' + String(e.reason)));
  const consoleError = console.error.bind(console);
  console.error = (...args) => {
    window.__errors.push(args.map(String).join(' '));
    consoleError(...args);
  };
  let dark = opts.dark;
  const lists = [];
  const realMatch = window.matchMedia.bind(window);
  window.matchMedia = (query) => {
    if (!/prefers-color-scheme/.test(query)) return realMatch(query);
    const wantDark = /dark/.test(query);
    const listeners = [];
    const list = {
      media: query,
      onchange: null,
      get matches() { return dark === wantDark; },
      addEventListener(type, fn) { if (type === 'change') listeners.push(fn); },
      removeEventListener(type, fn) { const i = listeners.indexOf(fn); if (i >= 0) listeners.splice(i, 1); },
      addListener(fn) { listeners.push(fn); },
      removeListener(fn) { const i = listeners.indexOf(fn); if (i >= 0) listeners.splice(i, 1); },
      fire() {
        const ev = { matches: list.matches, media: query };
        listeners.slice().forEach((fn) => fn(ev));
        if (typeof list.onchange === 'function') list.onchange(ev);
      },
    };
    lists.push(list);
    return list;
  };
  window.__setDarkScheme = (d) => {
    if (d === dark) return;
    dark = d;
    lists.forEach((l) => l.fire());
  };
}

function seedStorage(entries) {
  if (!sessionStorage.getItem('__seeded')) {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    sessionStorage.setItem('__seeded', '1');
  }
}

// Opens the page with the fake bridge. Options: responses (merged over the defaults),
// storage (local-storage entries set before the page runs), clock (a start time; fakes the
// page's timers and date), colorScheme, reducedMotion, viewport.
export async function openPage(env, opts = {}) {
  const responses = { ...DEFAULT_RESPONSES, ...(opts.responses || {}) };
  const viewport = opts.viewport || { width: 420, height: 760 };
  let harness;
  if (ENGINE === 'webkit') {
    const parts = [`(${pageHooks})(${JSON.stringify({ dark: opts.colorScheme === 'dark' })});`];
    if (opts.clock !== undefined) {
      // Time stands still unless a test moves it, so timer phases are exact.
      parts.push(await env.browser.fakeTimersSource());
      parts.push(`window.__clock = window.__FakeTimers.withGlobal(window).install({ now: ${opts.clock + 1000}, ` +
        `toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });`);
    }
    if (opts.storage) parts.push(`(${seedStorage})(${JSON.stringify(opts.storage)});`);
    parts.push(`(${fakeBridge})(${JSON.stringify(responses)}, ${JSON.stringify(opts.session ?? null)});`);
    const key = registerInitScript(parts.join('\n'));
    const page = await env.browser.newPage({ viewport, reducedMotion: opts.reducedMotion });
    if (opts.clock !== undefined) await page.setScriptTimeout(WebKitEngine.scriptTimeoutWithFakeClock());
    harness = new PageHarness(page, page, null);
    await page.goto(env.base + 'index.html?init=' + key);
  } else {
    const context = await env.browser.newContext({
      viewport,
      colorScheme: opts.colorScheme || 'light',
      locale: 'ko-KR',
      reducedMotion: opts.reducedMotion || 'no-preference',
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push(m.text());
    });
    if (opts.clock !== undefined) {
      // Time stands still unless a test moves it, so timer phases are exact.
      await page.clock.install({ time: opts.clock });
      await page.clock.pauseAt(opts.clock + 1000);
    }
    if (opts.storage) await page.addInitScript(seedStorage, opts.storage);
    await page.addInitScript({
      content: `(${fakeBridge})(${JSON.stringify(responses)}, ${JSON.stringify(opts.session ?? null)});`,
    });
    await page.goto(env.base + 'index.html');
    harness = new PageHarness(page, context, errors);
  }
  if (opts.waitReady !== false) await harness.waitForCall('get_ad');
  return harness;
}

export class PageHarness {
  constructor(page, context, errors) {
    this.page = page;
    this.context = context;
    this.errors = errors;
  }

  async close() {
    await this.context.close();
  }

  // Uncaught errors and console errors of the page so far.
  async pageErrors() {
    if (this.errors) return this.errors.slice();
    return this.page.evaluate(() => window.__errors.slice());
  }

  calls(cmd) {
    return this.page.evaluate((c) => window.__bridge.calls.filter((x) => !c || x.cmd === c), cmd || null);
  }

  async commandNames() {
    return (await this.calls()).map((c) => c.cmd);
  }

  order() {
    return this.page.evaluate(() => window.__bridge.order.slice());
  }

  async waitForCall(cmd, count = 1) {
    await this.page.waitForFunction(
      ([c, n]) => window.__bridge.calls.filter((x) => x.cmd === c).length >= n,
      [cmd, count],
      { timeout: 10000, polling: 50 },
    );
  }

  respond(cmd, response) {
    return this.page.evaluate(([c, r]) => { window.__bridge.responses[c] = r; }, [cmd, response]);
  }

  settle(cmd, how, value) {
    return this.page.evaluate(([c, h, v]) => window.__bridge.settle(c, h, v), [cmd, how, value]);
  }

  async emit(name, ...payload) {
    await this.page.evaluate(([n, p]) => {
      if (p.length) window.__bridge.emit(n, p[0]);
      else window.__bridge.emit(n);
    }, [name, payload]);
    await this.settled();
  }

  async state(state, data) {
    const payload = data === undefined ? { state } : { state, data };
    await this.emit('vpn://state', payload);
  }

  // Lets pending promise callbacks in the page run.
  // (The fake bridge settles through microtasks, which all run before the next evaluate.)
  async settled() {
    await this.page.evaluate(() => 0);
    await this.page.evaluate(() => 0);
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  logText() {
    return this.page.evaluate(() => document.getElementById('log').textContent);
  }

  async logLines() {
    return (await this.logText()).split('\n').filter(Boolean).map((l) => l.replace(/^\[[^\]]*\] /, ''));
  }

  hidden(selector) {
    return this.page.locator(selector).evaluate((el) => el.hidden);
  }

  storage(key) {
    return this.page.evaluate((k) => localStorage.getItem(k), key);
  }

  // The window's pixels as the engine drew them: { width, height, data } (RGBA rows).
  async pixels() {
    return PNG.sync.read(await this.page.screenshot({}));
  }

  async screenshot(name) {
    await mkdir(ARTIFACTS, { recursive: true });
    const file = ENGINE === 'chromium' ? name : `${ENGINE}-${name}`;
    await this.page.screenshot({ path: join(ARTIFACTS, file + '.png'), animations: 'disabled' });
  }
}

export function server(id, extra = {}) {
  return {
    id,
    name: 'Server ' + id,
    host: id + '.tovu.example',
    port: 443,
    load_percent: 50,
    is_free: true,
    country_code: 'KR',
    credentials: { uuid: 'u', flow: 'xtls-rprx-vision', sni: 'sni.example', public_key: 'pk', short_id: '', fingerprint: 'chrome' },
    ...extra,
  };
}
