'use strict';
// SIGTERM (or SIGINT) under load: requests in flight are answered and the site exits 0.
// Restarted under systemd-socket-activate, which holds the listening socket across the restart,
// the site loses no request and refuses none.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const site = require('./site');

// One GET on a new connection; resolves 'ok' (a whole 404), 'refused' (no connection was made,
// or none within the time: the site was gone or going) or 'lost' (connected and asked, but the
// connection ended without a whole response, or hung).
function oneRequest() {
  return new Promise((resolve) => {
    const s = net.connect(site.port, site.host);
    let connected = false;
    let chunks = [];
    const done = (how) => { clearTimeout(timer); s.destroy(); resolve(how); };
    const timer = setTimeout(() => done(connected ? 'lost' : 'refused'), 10000);
    s.on('connect', () => {
      connected = true;
      s.write(`GET ${site.notFoundPath} HTTP/1.1\r\nHost: ${site.host}\r\nConnection: close\r\n\r\n`);
    });
    s.on('data', (d) => chunks.push(d));
    s.on('error', () => {});
    s.on('close', () => {
      const buf = Buffer.concat(chunks);
      const end = buf.indexOf('\r\n\r\n');
      const length = end < 0 ? -1 : Number((/content-length: *(\d+)/i.exec(buf.subarray(0, end)) || [])[1]);
      const whole = end >= 0 && buf.length >= end + 4 + length && / 404 /.test(buf.subarray(0, 15));
      done(whole ? 'ok' : connected ? 'lost' : 'refused');
    });
  });
}

// A client on one kept-alive connection, asking again as soon as it has an answer; a
// "Connection: close" answer or a refused connection makes it open a new one. Resolves the
// outcome of one request as oneRequest does.
class KeptAliveClient {
  constructor(stats) { this.stats = stats; this.socket = null; }

  open() {
    return new Promise((resolve) => {
      const s = net.connect(site.port, site.host);
      const timer = setTimeout(() => { s.destroy(); resolve(null); }, 10000);
      s.on('error', () => {});
      s.once('connect', () => { clearTimeout(timer); resolve(s); });
      s.once('error', () => { clearTimeout(timer); s.destroy(); resolve(null); });
    });
  }

  async request() {
    if (!this.socket) {
      this.socket = await this.open();
      if (!this.socket) return 'refused';
    }
    const s = this.socket;
    return new Promise((resolve) => {
      let buf = Buffer.alloc(0);
      const finish = (how, keep) => {
        s.removeAllListeners('data');
        s.removeAllListeners('close');
        clearTimeout(timer);
        if (!keep) { s.destroy(); this.socket = null; }
        resolve(how);
      };
      const timer = setTimeout(() => finish('lost', false), 10000);
      s.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString('latin1');
        const length = Number((/content-length: *(\d+)/i.exec(head) || [])[1]);
        if (buf.length < end + 4 + length) return;
        finish(/ 404 /.test(head.slice(0, 15)) ? 'ok' : 'lost', !/connection: *close/i.test(head));
      });
      s.on('close', () => finish('lost', false));
      s.write(`GET ${site.notFoundPath} HTTP/1.1\r\nHost: ${site.host}\r\n\r\n`);
    });
  }
}

// Whether a connection to the site is refused now: the listening socket is closed.
function connectionRefused() {
  return new Promise((resolve) => {
    const s = net.connect(site.port, site.host);
    s.once('connect', () => { s.destroy(); resolve(false); });
    s.once('error', (e) => resolve(e.code === 'ECONNREFUSED'));
  });
}

// The receive queue of the site's end of the connection from client port `clientPort`, read
// from /proc/net/tcp: 0 once the site has read what the client sent. -1 when there is none.
function siteReceiveQueue(pid, clientPort) {
  const want = `:${site.port.toString(16).toUpperCase().padStart(4, '0')}`;
  const remote = `:${clientPort.toString(16).toUpperCase().padStart(4, '0')}`;
  for (const line of fs.readFileSync(`/proc/${pid}/net/tcp`, 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 4 && f[1].endsWith(want) && f[2].endsWith(remote)) {
      return parseInt(f[4].split(':')[1], 16);
    }
  }
  return -1;
}

// Runs `fresh` clients that each open a connection per request and `kept` kept-alive clients
// until stop() is called; counts outcomes and how many requests were unanswered at any moment.
function startLoad({ fresh = 24, kept = 8 } = {}) {
  const stats = { ok: 0, refused: 0, lost: 0, pending: 0 };
  let stopping = false;
  const run = async (ask) => {
    while (!stopping) {
      stats.pending++;
      const how = await ask();
      stats.pending--;
      stats[how]++;
      if (how === 'refused') await site.sleep(20);
    }
  };
  const workers = [];
  for (let i = 0; i < fresh; i++) workers.push(run(oneRequest));
  for (let i = 0; i < kept; i++) {
    const c = new KeptAliveClient(stats);
    workers.push(run(() => c.request()).finally(() => c.socket && c.socket.destroy()));
  }
  return {
    stats,
    async stop() { stopping = true; await Promise.all(workers); },
  };
}

test('SIGTERM under load answers the requests in flight and exits 0', async (t) => {
  const web = await site.startSite();
  t.after(() => web.stop());
  const load = startLoad();
  // Every client has had answers, and requests are in flight.
  await site.eventually(() => load.stats.ok >= 64 && load.stats.pending > 0, 10000);
  const before = load.stats.ok;
  const inFlight = load.stats.pending;
  process.kill(web.pid, 'SIGTERM');
  const exited = await site.eventually(() => !web.alive(), 20000);
  await load.stop();
  assert.ok(exited, 'the site is still running 20 s after SIGTERM');
  assert.deepEqual(web.exited(), { code: 0, signal: null });
  assert.ok(before > 0, 'the load was served before the signal');
  assert.equal(load.stats.lost, 0, `requests lost: ${JSON.stringify(load.stats)}`);
  t.diagnostic(`${JSON.stringify(load.stats)}; ${inFlight} clients were mid-request at the signal`);
});

test('SIGINT stops the site too, closing idle kept-alive connections', async (t) => {
  const web = await site.startSite();
  t.after(() => web.stop());
  const idle = await site.KeepAlive.open();
  t.after(() => idle.close());
  assert.equal((await idle.request(site.notFoundPath)).status, 404);
  process.kill(web.pid, 'SIGINT');
  assert.ok(await site.eventually(() => !web.alive(), 10000), 'the site is still running');
  assert.deepEqual(web.exited(), { code: 0, signal: null });
  assert.ok(await site.eventually(() => idle.closed, 2000), 'the idle connection is still open');
});

test('a request still arriving holds the stop; a second signal ends the site at once', async (t) => {
  const web = await site.startSite();
  t.after(() => web.stop());
  const slow = net.connect(site.port, site.host);
  slow.on('error', () => {});
  t.after(() => slow.destroy());
  await new Promise((resolve) => slow.once('connect', resolve));
  // The header unfinished, and read by the site.
  await new Promise((resolve) => slow.write(`GET ${site.notFoundPath} HTTP/1.1\r\nHost: ${site.host}\r\n`, resolve));
  assert.ok(await site.eventually(() => siteReceiveQueue(web.pid, slow.localPort) === 0, 5000),
    'the site did not read the start of the request');
  process.kill(web.pid, 'SIGTERM');
  assert.ok(await site.eventually(connectionRefused, 5000), 'the site kept listening after SIGTERM');
  // Well past the grace an idle connection gets.
  await site.sleep(500);
  assert.ok(web.alive(), 'the site exited with a request still being read');
  process.kill(web.pid, 'SIGTERM');
  assert.ok(await site.eventually(() => !web.alive(), 3000), 'the second signal did not stop it');
  // What was in flight was dropped: the stop was not clean, and the status says so.
  assert.deepEqual(web.exited(), { code: 1, signal: null });
});

function haveSocketActivate() {
  try {
    execFileSync('systemd-socket-activate', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// The children of `pid`.
function childrenOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/)
      .filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

test('a restart under load with systemd socket activation loses and refuses nothing', async (t) => {
  if (!haveSocketActivate()) {
    t.skip('systemd-socket-activate is not installed (Debian package systemd)');
    return;
  }
  const bin = process.env.DAVNOPIS_WEB_BIN;
  assert.ok(bin, 'DAVNOPIS_WEB_BIN is not set');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'davnopis-activate-'));
  fs.cpSync(path.join(site.sourceDir(), 'web', 'tpl'), path.join(dir, 'web', 'tpl'), { recursive: true });
  // As systemd restarts a service: the socket stays with the parent, each generation of the
  // site is started with it (LISTEN_PID naming that generation) after the last one exited.
  const generations = 'for gen in 1 2; do bash -c \'export LISTEN_PID=$$; exec "$0"\' "$1"; ' +
    'echo "generation $gen exited $?" >&2; done';
  const holder = spawn('systemd-socket-activate', ['-l', `${site.host}:${site.port}`,
    'bash', '-c', generations, 'bash', bin], { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  holder.stderr.on('data', (d) => { stderr += d; });
  let holderExited = false;
  holder.on('exit', () => { holderExited = true; });
  t.after(async () => {
    if (!holderExited) {
      for (const pid of childrenOf(holder.pid)) process.kill(pid, 'SIGKILL');
      holder.kill('SIGKILL');
      await site.eventually(() => holderExited, 5000);
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // The first connection starts the first generation.
  const first = await site.eventually(async () => (await oneRequest()) === 'ok', 15000, 100);
  assert.ok(first, `the site did not answer under socket activation: ${stderr}`);
  const [gen1] = childrenOf(holder.pid);
  assert.ok(gen1, 'no site process under the socket holder');

  const load = startLoad();
  await site.eventually(() => load.stats.ok >= 64 && load.stats.pending > 0, 10000);
  const inFlight = load.stats.pending;
  process.kill(gen1, 'SIGTERM');
  const restarted = await site.eventually(() => {
    const now = childrenOf(holder.pid);
    return now.length === 1 && now[0] !== gen1;
  }, 20000);
  assert.ok(restarted, `the second generation did not start: ${stderr}`);
  const [gen2] = childrenOf(holder.pid);
  const atRestart = load.stats.ok;
  await site.eventually(() => load.stats.ok >= atRestart + 64, 10000);
  await load.stop();
  process.kill(gen2, 'SIGTERM');
  assert.ok(await site.eventually(() => holderExited, 20000), 'the second generation did not stop');

  assert.match(stderr, /generation 1 exited 0\n/);
  assert.match(stderr, /generation 2 exited 0\n/);
  assert.ok(load.stats.ok > atRestart, 'the second generation served the load');
  assert.equal(load.stats.lost, 0, `requests lost: ${JSON.stringify(load.stats)}`);
  assert.equal(load.stats.refused, 0, `requests refused: ${JSON.stringify(load.stats)}`);
  t.diagnostic(`${JSON.stringify(load.stats)}; ${inFlight} clients were mid-request at the signal`);
});
