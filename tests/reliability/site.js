'use strict';
// Shared parts of the reliability tests: starting the built site in a scratch working folder,
// plain HTTP over real sockets, the test database and the process's descriptors.

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');

const host = '127.0.0.1';
const port = 8080;
// No route takes three segments, so this path is answered without the database.
const notFoundPath = '/reliability/probe/404';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function sourceDir() {
  return process.env.DAVNOPIS_SOURCE_DIR || path.resolve(__dirname, '..', '..');
}

// The descriptor limit this process runs under (node raises its soft limit to the hard one).
function openFileLimit() {
  const line = fs.readFileSync('/proc/self/limits', 'utf8').split('\n')
    .find((l) => l.startsWith('Max open files'));
  const soft = line.split(/\s+/)[3];
  return soft === 'unlimited' ? Infinity : Number(soft);
}

function portTaken() {
  return new Promise((resolve) => {
    const s = net.connect(port, host);
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// Starts the site binary from DAVNOPIS_WEB_BIN in a fresh working folder holding the project's
// web/tpl (and web/data when there is one), with at most `nofile` descriptors, and resolves once
// it accepts connections. `stdout` replaces the standard output pipe (any stdio value of
// child_process.spawn); `cgroup` (from cgroup.js) is joined before the site starts; `wrap` is a
// command line the binary's path is appended to, run in its place (the process keeps its pid when
// every part of it execs, as `unshare` does). The returned
// object gives the pid, the standard error so far, and stop(), which ends the process and
// removes the folder. `bin` replaces DAVNOPIS_WEB_BIN.
async function startSite({ nofile = 4096, env = {}, stdout = 'pipe', cgroup = null, wrap = [],
  bin = process.env.DAVNOPIS_WEB_BIN } = {}) {
  if (!bin) throw new Error('DAVNOPIS_WEB_BIN is not set');
  if (await portTaken()) throw new Error(`port ${port} is already taken; stop that server first`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'davnopis-rel-'));
  for (const sub of ['tpl', 'data']) {
    const from = path.join(sourceDir(), 'web', sub);
    if (fs.existsSync(from)) fs.cpSync(from, path.join(dir, 'web', sub), { recursive: true });
  }
  // Root may raise the hard limit; anyone else gets as close to the wish as the hard limit allows.
  // The shell joins the cgroup first, so that everything the site allocates is counted there.
  const script = 'for f in $DAVNOPIS_CGROUP_PROCS; do echo $$ >"$f" || exit 99; done; ' +
    'ulimit -n "$1" 2>/dev/null || ulimit -n "$(ulimit -Hn)"; shift; exec "$@"';
  const child = spawn('sh', ['-c', script, 'sh', String(nofile), ...wrap, bin], {
    cwd: dir,
    env: { ...process.env, ...env, DAVNOPIS_CGROUP_PROCS: cgroup ? cgroup.procsFiles.join(' ') : '' },
    stdio: ['ignore', stdout, 'pipe'],
  });
  let stderr = '';
  let out = '';
  child.stderr.on('data', (d) => { stderr += d; });
  if (child.stdout) child.stdout.on('data', (d) => { out += d; });
  let exited = null;
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => {
    exited = { code, signal };
    resolve(exited);
  }));
  const site = {
    pid: child.pid,
    stderr: () => stderr,
    stdout: () => out,
    child,
    alive: () => exited === null,
    exited: () => exited,
    async stop() {
      if (exited === null) {
        child.kill('SIGTERM');
        const done = await Promise.race([exit, sleep(5000).then(() => null)]);
        if (done === null) { child.kill('SIGKILL'); await exit; }
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  const deadline = Date.now() + 15000;
  while (!(await portTaken())) {
    if (exited !== null || Date.now() > deadline) {
      await site.stop();
      throw new Error(`the site did not start listening (${JSON.stringify(exited)}): ${stderr}`);
    }
    await sleep(50);
  }
  return site;
}

// One GET on a new connection. Resolves {status, headers, body, ms}; rejects on a socket error
// or when no whole response came within timeoutMs.
function get(target, { timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const s = net.connect(port, host);
    const chunks = [];
    const timer = setTimeout(() => {
      s.destroy();
      reject(new Error(`GET ${target}: no response within ${timeoutMs} ms`));
    }, timeoutMs);
    s.on('connect', () => s.write(`GET ${target} HTTP/1.1\r\nHost: ${host}:${port}\r\nConnection: close\r\n\r\n`));
    s.on('data', (d) => chunks.push(d));
    s.on('error', (e) => { clearTimeout(timer); reject(e); });
    s.on('close', () => {
      clearTimeout(timer);
      const res = parseResponse(Buffer.concat(chunks));
      if (!res) return reject(new Error(`GET ${target}: connection closed without a whole response`));
      resolve({ ...res.response, ms: Date.now() - started });
    });
  });
}

// Opens a connection, sends one GET and resolves how it ended: {status} for a whole response,
// {closed: true} when the server closed it without one, {abandoned: true} when we hung up
// after `giveUpMs`. `ms` is the time it took.
function request(target, giveUpMs) {
  return new Promise((resolve) => {
    const started = Date.now();
    const s = net.connect(port, host);
    let buf = Buffer.alloc(0);
    let done = false;
    const finish = (how) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      s.destroy();
      resolve({ ...how, ms: Date.now() - started });
    };
    const timer = setTimeout(() => finish({ abandoned: true }), giveUpMs);
    s.on('connect', () => s.write(`GET ${target} HTTP/1.1\r\nHost: ${host}\r\n\r\n`));
    s.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      const head = buf.indexOf('\r\n\r\n');
      if (head < 0) return;
      const m = /content-length: *(\d+)/i.exec(buf.subarray(0, head).toString('latin1'));
      if (m && buf.length >= head + 4 + Number(m[1])) {
        finish({ status: Number(buf.toString('latin1', 9, 12)), body: buf.toString('utf8', head + 4) });
      }
    });
    s.on('error', () => finish({ closed: true }));
    s.on('close', () => finish({ closed: true }));
  });
}

// Parses one response with a Content-Length from the front of buf: {response, rest} or null
// when buf does not yet hold a whole one.
function parseResponse(buf) {
  const end = buf.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const lines = buf.subarray(0, end).toString('latin1').split('\r\n');
  const status = Number(lines[0].split(' ')[1]);
  const headers = {};
  for (const l of lines.slice(1)) {
    const i = l.indexOf(':');
    headers[l.slice(0, i).trim().toLowerCase()] = l.slice(i + 1).trim();
  }
  const length = Number(headers['content-length'] || 0);
  if (buf.length < end + 4 + length) return null;
  return {
    response: { status, headers, body: buf.subarray(end + 4, end + 4 + length).toString('utf8') },
    rest: buf.subarray(end + 4 + length),
  };
}

// A kept-alive connection that sends one request at a time and reads its response.
class KeepAlive {
  static open() {
    return new Promise((resolve, reject) => {
      const s = net.connect(port, host);
      s.once('connect', () => { s.removeListener('error', reject); resolve(new KeepAlive(s)); });
      s.once('error', reject);
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.waiting = null;
    this.closed = false;
    socket.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.poll(); });
    socket.on('error', () => {});
    socket.on('close', () => {
      this.closed = true;
      if (this.waiting) this.waiting.reject(new Error('connection closed by the server'));
      this.waiting = null;
    });
  }

  poll() {
    if (!this.waiting) return;
    const parsed = parseResponse(this.buf);
    if (!parsed) return;
    this.buf = parsed.rest;
    const w = this.waiting;
    this.waiting = null;
    w.resolve(parsed.response);
  }

  request(target) {
    return new Promise((resolve, reject) => {
      if (this.closed) return reject(new Error('connection closed by the server'));
      this.waiting = { resolve, reject };
      this.socket.write(`GET ${target} HTTP/1.1\r\nHost: ${host}:${port}\r\n\r\n`);
    });
  }

  close() { this.socket.destroy(); }
}

// Opens `count` connections, at most `parallel` connecting at a time; the caller closes them.
async function openMany(count, parallel, open) {
  const out = [];
  for (let i = 0; i < count; i += parallel) {
    const batch = [];
    for (let j = i; j < Math.min(count, i + parallel); j++) batch.push(open());
    out.push(...await Promise.all(batch));
  }
  return out;
}

function fdCount(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

function rssKiB(pid) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')
    .find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]);
}

// Runs SQL through the test cluster's superuser psql; resolves its unaligned output.
// Fails when psql has not finished in 30 s, as behind a lock nobody lets go of.
async function psql(sql) {
  const { stdout } = await promisify(execFile)(process.env.DAVNOPIS_TEST_PSQL,
    ['-At', '-c', sql], { maxBuffer: 1 << 24, timeout: 30000 });
  return stdout.trim();
}

function pgctl(...args) {
  return promisify(execFile)(process.env.DAVNOPIS_TEST_PGCTL, args);
}

function haveDatabase() {
  return Boolean(process.env.DAVNOPIS_TEST_PSQL && process.env.DAVNOPIS_TEST_PGCTL);
}

// A text as an SQL string literal (standard_conforming_strings is on in every supported server).
function sqlText(s) {
  return `'${s.replace(/'/g, "''")}'`;
}

// Replaces the articles table's rows by `articles` ({id, title, content, slug, original_url,
// source_id}), all created in the last minute so that they are today's.
async function loadArticles(articles) {
  const rows = articles.map((a, i) => `(${a.id}, ${sqlText(a.title)}, ${sqlText(a.content)}, ` +
    `${sqlText(a.slug)}, ${sqlText(a.original_url)}, ${a.source_id}, ` +
    `now() - interval '${i + 1} seconds')`);
  await psql('begin; truncate articles; insert into articles (id, title, content, slug, ' +
    `original_url, source_id, created_at) values ${rows.join(',\n')}; commit;`);
}

// Two ordinary articles, for tests that need the front page to read a few rows.
const twoArticles = [
  { id: 8100, title: 'Prvi', content: 'Prvi članak s dovoljno teksta.', slug: 'prvi',
    original_url: 'https://example.ba/8100', source_id: 1 },
  { id: 8101, title: 'Drugi', content: 'Drugi članak s dovoljno teksta.', slug: 'drugi',
    original_url: 'https://example.ba/8101', source_id: 2 },
];

// Local calendar date of now as YYYY-MM-DD, as the site's "today" (same TZ as this process).
function todayText() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

// Polls fn until it returns true or ms have passed; resolves the last result.
async function eventually(fn, ms, stepMs = 50) {
  const deadline = Date.now() + ms;
  for (;;) {
    const ok = await fn();
    if (ok || Date.now() > deadline) return ok;
    await sleep(stepMs);
  }
}

module.exports = {
  host, port, notFoundPath, sleep, startSite, get, request, KeepAlive, openMany, fdCount, rssKiB,
  psql, pgctl, haveDatabase, loadArticles, twoArticles, todayText, eventually, openFileLimit, sourceDir,
};
