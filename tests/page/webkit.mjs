// The page in WebKitGTK 4.1 through Debian's WebKitWebDriver (package webkit2gtk-driver), which
// runs the engine's MiniBrowser under automation on the display in DISPLAY. WdPage offers the
// part of Playwright's page interface the tests use, so the same tests drive either engine.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createRequire } from 'node:module';
import { Builder, By, Key } from 'selenium-webdriver';

const DRIVER = process.env.WEBKIT_DRIVER || '/usr/bin/WebKitWebDriver';
const BROWSER = process.env.WEBKIT_BROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One WebKitWebDriver with its own GTK settings. WebKitGTK takes prefers-reduced-motion from
// gtk-enable-animations, which a settings file sets before the browser starts. The style file
// lets the browser's toolbar shrink, so the window can be as narrow as the page's smallest size.
class Driver {
  static async start(animations) {
    if (!process.env.DISPLAY) throw new Error('webkit page tests need a display (run them through tests/page/run.sh)');
    const d = new Driver();
    d.config = await mkdtemp(join(tmpdir(), 'tovu-webkit-'));
    await mkdir(join(d.config, 'gtk-3.0'));
    await writeFile(join(d.config, 'gtk-3.0', 'settings.ini'),
      `[Settings]\ngtk-enable-animations=${animations ? 1 : 0}\n`);
    await writeFile(join(d.config, 'gtk-3.0', 'gtk.css'),
      'window * { min-width: 0; min-height: 0; padding: 0; margin: 0; border-width: 0; font-size: 1px; }\n');
    d.port = await freePort();
    d.proc = spawn(DRIVER, [`--port=${d.port}`, '--host=127.0.0.1'], {
      env: { ...process.env, XDG_CONFIG_HOME: d.config, LANG: 'ko_KR.UTF-8', LANGUAGE: 'ko' },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    d.stderr = '';
    d.proc.stderr.on('data', (b) => { d.stderr = (d.stderr + b).slice(-4000); });
    d.url = `http://127.0.0.1:${d.port}`;
    const end = Date.now() + 20000;
    for (;;) {
      try {
        const r = await fetch(d.url + '/status');
        if (r.ok) break;
      } catch {
        // not listening yet
      }
      if (d.proc.exitCode !== null || Date.now() > end) {
        throw new Error('WebKitWebDriver did not start: ' + d.stderr);
      }
      await sleep(100);
    }
    return d;
  }

  async stop() {
    if (this.proc.exitCode === null) {
      const exited = new Promise((r) => this.proc.once('exit', r));
      this.proc.kill('SIGTERM');
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(timer);
    }
    await rm(this.config, { recursive: true, force: true });
  }
}

export class WebKitEngine {
  constructor() {
    this.drivers = new Map();
    this.timers = null;
    this.live = null;
  }

  async driver(animations) {
    if (!this.drivers.has(animations)) this.drivers.set(animations, Driver.start(animations));
    return this.drivers.get(animations);
  }

  // @sinonjs/fake-timers, wrapped for a page without a module loader.
  async fakeTimersSource() {
    if (this.timers === null) {
      const require = createRequire(import.meta.url);
      const file = join(dirname(require.resolve('@sinonjs/fake-timers/package.json')), 'src', 'fake-timers-src.js');
      const src = await readFile(file, 'utf8');
      this.timers = '(function () {\n' +
        'const module = { exports: {} }; const exports = module.exports;\n' +
        "const require = (name) => { if (name === '@sinonjs/commons') return { global: globalThis }; throw new Error(name); };\n" +
        src + '\nwindow.__FakeTimers = module.exports;\n})();';
    }
    return this.timers;
  }

  // A driver holds one session at a time: a page that a failed test left open is closed first.
  async newPage({ viewport, reducedMotion }) {
    if (this.live) await this.live.close();
    const drv = await this.driver(reducedMotion !== 'reduce');
    const driver = await new Builder().usingServer(drv.url).withCapabilities({
      browserName: 'MiniBrowser',
      'webkitgtk:browserOptions': { binary: BROWSER, args: ['--automation'] },
    }).build();
    const page = new WdPage(driver, () => { if (this.live === page) this.live = null; });
    this.live = page;
    await page.setViewportSize(viewport);
    return page;
  }

  // Fake timers also catch the driver's own script timer, which must then never come due.
  static scriptTimeoutWithFakeClock() {
    return 7 * 24 * 3600 * 1000;
  }

  async close() {
    if (this.live) await this.live.close();
    for (const d of this.drivers.values()) await (await d).stop();
    this.drivers.clear();
  }
}

const KEYS = {
  Enter: Key.ENTER, Escape: Key.ESCAPE, Tab: Key.TAB, Shift: Key.SHIFT, ' ': Key.SPACE,
  ArrowDown: Key.ARROW_DOWN, ArrowUp: Key.ARROW_UP, ArrowLeft: Key.ARROW_LEFT, ArrowRight: Key.ARROW_RIGHT,
  Home: Key.HOME, End: Key.END,
};

function keyOf(name) {
  if (KEYS[name] !== undefined) return KEYS[name];
  if (name.length === 1) return name;
  throw new Error('no key mapping for ' + name);
}

// The slice of Playwright's Page the tests use, over WebDriver.
export class WdPage {
  constructor(driver, onClose) {
    this.driver = driver;
    this.onClose = onClose;
    this.closed = false;
    this.keyboard = {
      press: async (combo) => {
        const keys = combo === '+' ? ['+'] : combo.split('+').map(keyOf);
        let a = this.driver.actions();
        for (const k of keys) a = a.keyDown(k);
        for (const k of keys.slice().reverse()) a = a.keyUp(k);
        await a.perform();
      },
    };
    this.clock = {
      runFor: (ms) => this.evaluate((n) => { window.__clock.tick(n); }, ms),
      fastForward: (ms) => this.evaluate((n) => { window.__clock.jump(n); }, ms),
    };
  }

  // The window is sized so that the page itself gets exactly the asked-for viewport.
  async setViewportSize({ width, height }) {
    const win = this.driver.manage().window();
    const inner = () => this.driver.executeScript('return [innerWidth, innerHeight]');
    let w = width;
    let h = height;
    let got = null;
    // The browser's toolbar settles a moment after the window appears: measure until it holds.
    for (let i = 0; i < 8; i++) {
      await win.setRect({ x: 0, y: 0, width: w, height: h });
      await sleep(50 * i);
      got = await inner();
      if (got[0] === width && got[1] === height) {
        await sleep(100);
        got = await inner();
        if (got[0] === width && got[1] === height) return;
      }
      w += width - got[0];
      h += height - got[1];
    }
    throw new Error(`viewport ${width}x${height} not reachable, got ${got}`);
  }

  setScriptTimeout(ms) {
    return this.driver.manage().setTimeouts({ script: ms });
  }

  async goto(url) {
    await this.driver.get(url);
  }

  title() {
    return this.driver.getTitle();
  }

  async evaluate(fn, arg) {
    const body = `return (${fn}).apply(null, arguments);`;
    return arg === undefined ? this.driver.executeScript(body) : this.driver.executeScript(body, arg);
  }

  async waitForFunction(fn, arg, opts = {}) {
    const timeout = opts.timeout ?? 30000;
    const polling = typeof opts.polling === 'number' ? opts.polling : 50;
    const end = Date.now() + timeout;
    for (;;) {
      const v = await this.evaluate(fn, arg === undefined ? null : arg);
      if (v) return v;
      if (Date.now() > end) throw new Error(`waitForFunction timed out after ${timeout} ms: ${fn}`);
      await sleep(polling);
    }
  }

  waitForTimeout(ms) {
    return sleep(ms);
  }

  async emulateMedia({ colorScheme }) {
    await this.evaluate((dark) => window.__setDarkScheme(dark), colorScheme === 'dark');
  }

  // Like Playwright: waits until the element is there, enabled and no longer moving, then clicks
  // its centre with a real pointer event.
  click(selector, opts) {
    return this.locator(selector).click(opts);
  }

  async focus(selector) {
    await this.locator(selector).evaluate((el) => el.focus());
  }

  getAttribute(selector, name) {
    return this.locator(selector).evaluate((el, n) => el.getAttribute(n), name);
  }

  // The first element matching the selector (and containing hasText, when given).
  locator(selector, { hasText = null } = {}) {
    const find = 'const el = [...document.querySelectorAll(arguments[0])]' +
      '.find((e) => arguments[1] === null || e.textContent.includes(arguments[1]));';
    const run = (body, ...args) => this.driver.executeScript(find + body, selector, hasText, ...args);
    const must = 'if (!el) throw new Error("no element for " + arguments[0]);';
    const loc = {
      first: () => loc,
      evaluate: (fn, arg) => run(`${must} return (${fn})(el, arguments[2]);`, arg === undefined ? null : arg),
      textContent: () => run(`${must} return el.textContent;`),
      isDisabled: () => run(`${must} return el.disabled === true;`),
      count: () => this.driver.executeScript('return [...document.querySelectorAll(arguments[0])]' +
        '.filter((e) => arguments[1] === null || e.textContent.includes(arguments[1])).length;', selector, hasText),
      click: async ({ force = false } = {}) => {
        const end = Date.now() + 10000;
        let last = '';
        for (;;) {
          // Measured across two frames, so a transition that is about to start counts as moving.
          const state = await run(`if (!el) return 'missing';
            return (async () => {
            const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
            const rect = () => { const r = el.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].join(); };
            const before = rect();
            await frame();
            await frame();
            const r = el.getBoundingClientRect();
            if (r.width === 0 || r.height === 0) return 'invisible';
            if (el.disabled && !arguments[2]) return 'disabled';
            const animated = document.getAnimations().some((an) => an.playState === 'running' &&
              an.effect && an.effect.target && an.effect.target.contains(el) &&
              an.effect.getComputedTiming().endTime !== Infinity);
            return animated || rect() !== before ? 'moving' : 'ready';
            })();`, force);
          if (state === 'ready') break;
          if (Date.now() > end) throw new Error(`click ${selector}: element ${last || state}`);
          last = state;
          await sleep(40);
        }
        const el = await run('return el;');
        await el.click();
      },
    };
    return loc;
  }

  async screenshot({ path } = {}) {
    const png = Buffer.from(await this.driver.takeScreenshot(), 'base64');
    if (path) await writeFile(path, png);
    return png;
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    this.onClose();
    await this.driver.quit();
  }
}
