// Shared pieces of the browser tests: the real service on a free loopback
// port, Debian's Chromium through playwright-core, and a watch on the
// console and the Content-Security-Policy.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BUILD = process.env.TAVIK_BUILD_DIR ? path.resolve(process.env.TAVIK_BUILD_DIR) : path.join(ROOT, 'build');
export const SERVICE = path.join(BUILD, 'x86', 'src', 'tavik-x86');
export const BOARD_SIM = path.join(BUILD, 'tools', 'board_sim', 'board_sim');
export const WEB_ROOT = path.join(ROOT, 'x86', 'web');
export const CHROMIUM = process.env.TAVIK_CHROMIUM || '/usr/bin/chromium';
export const LAPTOP = { width: 1366, height: 768 };
export const PHONE = { width: 390, height: 844 };

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tavik-${prefix}-`));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The simulator's three videos. Rendering them takes minutes, so they are
// kept in the project's mocks/ directory (as the run script does) and reused.
export function simulatorVideos() {
  const dir = process.env.TAVIK_MOCKS_DIR ? path.resolve(process.env.TAVIK_MOCKS_DIR) : path.join(ROOT, 'mocks');
  const videos = [1, 2, 3].map((n) => path.join(dir, `cam_${n}.mp4`));
  const complete = () => videos.every((file) => fs.existsSync(file)) && fs.existsSync(path.join(dir, 'truth.json'));
  if (!complete()) {
    if (!fs.existsSync(BOARD_SIM)) throw new Error(`Simulatorn saknas: ${BOARD_SIM} (bygg först)`);
    execFileSync(BOARD_SIM, ['--out', dir], { stdio: 'inherit', timeout: 900000 });
    if (!complete()) throw new Error(`Simulatorn skrev inte tre videor i ${dir}`);
  }
  return videos;
}

// The real service; `restart` keeps the port and the data directory.
export class Service {
  constructor({ cams = null } = {}) {
    this.cams = cams;
    this.dataDir = tempDir('data');
    this.workDir = tempDir('work');
    this.port = 0;
    this.child = null;
    this.output = '';
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    if (!fs.existsSync(SERVICE)) throw new Error(`Tjänsten saknas: ${SERVICE} (bygg först)`);
    if (!this.port) this.port = await freePort();
    const args = ['--host', '127.0.0.1', '--port', String(this.port), '--web-root', WEB_ROOT, '--data-dir', this.dataDir];
    if (this.cams) args.push('--cams', this.cams.join(','));
    // The working directory takes the service's log and debug files.
    this.child = spawn(SERVICE, args, { cwd: this.workDir, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    const collect = (chunk) => { this.output = (this.output + chunk.toString()).slice(-20000); };
    this.child.stdout.on('data', collect);
    this.child.stderr.on('data', collect);
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline) {
      if (this.child.exitCode !== null) throw new Error(`Tjänsten avslutades direkt:\n${this.output}`);
      try {
        const response = await fetch(`${this.url}/api/health`);
        if (response.ok) return;
      } catch (error) {
        // not listening yet
      }
      await sleep(100);
    }
    throw new Error(`Tjänsten svarade inte på /api/health:\n${this.output}`);
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 15000);
    const result = await this.exited;
    clearTimeout(timer);
    this.child = null;
    return result;
  }

  async request(method, apiPath, body) {
    const response = await fetch(`${this.url}${apiPath}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let data = null;
    try { data = JSON.parse(text); } catch (error) { data = null; }
    return { status: response.status, data };
  }

  async state() {
    return (await this.request('GET', '/api/state')).data;
  }

  async cleanup() {
    await this.stop();
    for (const dir of [this.dataDir, this.workDir]) fs.rmSync(dir, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  const profile = tempDir('chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: LAPTOP,
    locale: 'sv-SE',
    timezoneId: 'Europe/Stockholm',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Collects console errors, page errors and CSP violations of one page.
// `allow(pattern, fn)` runs fn while errors matching the pattern are expected.
export function watchPage(page) {
  const problems = [];
  const allowed = [];
  page.on('console', (message) => {
    if (message.type() !== 'error' && message.type() !== 'warning') return;
    const text = message.text();
    if (allowed.some((pattern) => pattern.test(text))) return;
    if (message.type() === 'warning' && !/Content Security Policy/i.test(text)) return;
    problems.push(`konsol ${message.type()}: ${text}`);
  });
  page.on('pageerror', (error) => problems.push(`sidfel: ${error.message}`));
  page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__cspViolations.push(`${event.violatedDirective}: ${event.blockedURI}`);
    });
  });
  return {
    problems,
    async allow(pattern, fn) {
      allowed.push(pattern);
      try {
        return await fn();
      } finally {
        // Late messages of the allowed kind may still be on their way.
        await sleep(300);
        allowed.splice(allowed.indexOf(pattern), 1);
      }
    },
    async cspViolations() {
      return page.evaluate(() => window.__cspViolations || []);
    },
  };
}

// Opens a view by its tab. The page switches views on the hash change, which
// comes as its own task after the click, so wait until the view is shown.
export async function openView(page, name) {
  await page.click(`.tabs a[data-view="${name}"]`);
  await page.locator(`#view-${name}`).waitFor({ state: 'visible' });
}

// Fails unless the page fits the viewport width (nothing to scroll sideways).
export async function horizontalOverflow(page) {
  return page.evaluate(() => {
    const doc = document.scrollingElement || document.documentElement;
    return doc.scrollWidth - doc.clientWidth;
  });
}

export async function screenshot(page, name) {
  const dir = process.env.TAVIK_SCREENSHOT_DIR;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

// Polls check until it returns anything but false, or fails with what was waited for.
export async function eventually(check, what, timeout = 10000) {
  const deadline = Date.now() + timeout;
  let lastError;
  while (Date.now() < deadline) {
    try {
      const result = await check();
      if (result !== false) return result;
    } catch (error) {
      lastError = error;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`Väntade förgäves på: ${what}${lastError ? `\n${lastError.message}` : ''}`);
}
