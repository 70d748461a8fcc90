'use strict';
// A scratch control group for a test's site: a memory limit and/or a task limit, with cgroup v2
// (a child of this process's own group) or cgroup v1 (a child in each controller's hierarchy).
// Where neither can be made, create() says why, and the test reports Skipped.
//
//   const group = cgroup.create({ memoryMax: 512 << 20, pidsMax: 20 });
//   if (!group.ok) cgroup.skip(group.reason);         // exits 77: Skipped in ctest
//   const web = await site.startSite({ cgroup: group });
//   ... group.memoryPeak(), group.oomKills() ...
//   await web.stop(); group.remove();

const fs = require('node:fs');
const path = require('node:path');

let serial = 0;

function read(file) {
  try { return fs.readFileSync(file, 'utf8'); } catch { return null; }
}

function write(file, text) {
  fs.writeFileSync(file, text);
}

// Mount points by file system type and options, from /proc/self/mountinfo.
function mounts() {
  return (read('/proc/self/mountinfo') || '').split('\n').filter(Boolean).map((line) => {
    const [left, right] = line.split(' - ');
    const f = left.split(' ');
    const r = right.split(' ');
    return { root: f[3], point: f[4], type: r[0], options: (r[2] || '').split(',') };
  });
}

// This process's group per hierarchy: '' for v2, the controller list for v1.
function ownGroups() {
  const out = new Map();
  for (const line of (read('/proc/self/cgroup') || '').split('\n').filter(Boolean)) {
    const [, controllers, p] = line.match(/^\d+:([^:]*):(.*)$/) || [];
    if (controllers !== undefined) out.set(controllers, p);
  }
  return out;
}

// The group's directory under a mount, allowing for a mount of a sub-tree (cgroup namespaces).
function underMount(m, groupPath) {
  const rel = m.root !== '/' && groupPath.startsWith(m.root) ? groupPath.slice(m.root.length) : groupPath;
  return path.join(m.point, rel);
}

function controllersWanted({ memoryMax, pidsMax }) {
  return [memoryMax != null && 'memory', pidsMax != null && 'pids'].filter(Boolean);
}

function tryV2(limits, name) {
  const m = mounts().find((x) => x.type === 'cgroup2');
  const own = ownGroups().get('');
  if (!m || own === undefined) return { reason: 'no cgroup v2 hierarchy' };
  const parent = underMount(m, own);
  const wanted = controllersWanted(limits);
  const available = (read(path.join(parent, 'cgroup.controllers')) || '').trim().split(/\s+/);
  const missing = wanted.filter((c) => !available.includes(c));
  if (missing.length) return { reason: `cgroup v2: controller ${missing.join(', ')} not available at ${parent}` };
  try {
    const enabled = (read(path.join(parent, 'cgroup.subtree_control')) || '').trim().split(/\s+/);
    const toEnable = wanted.filter((c) => !enabled.includes(c));
    if (toEnable.length) write(path.join(parent, 'cgroup.subtree_control'), toEnable.map((c) => `+${c}`).join(' '));
    const dir = path.join(parent, name);
    fs.mkdirSync(dir);
    try {
      if (limits.memoryMax != null) {
        write(path.join(dir, 'memory.max'), String(limits.memoryMax));
        if (limits.memoryHigh != null) write(path.join(dir, 'memory.high'), String(limits.memoryHigh));
        // Without swap limited too, "living inside the limit" could mean living in swap.
        if (fs.existsSync(path.join(dir, 'memory.swap.max'))) write(path.join(dir, 'memory.swap.max'), '0');
      }
      if (limits.pidsMax != null) write(path.join(dir, 'pids.max'), String(limits.pidsMax));
    } catch (e) {
      fs.rmdirSync(dir);
      throw e;
    }
    const stat = (key) => {
      const line = (read(path.join(dir, 'memory.events')) || '').split('\n').find((l) => l.startsWith(`${key} `));
      return line ? Number(line.split(' ')[1]) : 0;
    };
    const num = (f) => { const t = read(path.join(dir, f)); return t === null ? null : Number(t.trim()); };
    return {
      ok: true, version: 2, dirs: [dir], procsFiles: [path.join(dir, 'cgroup.procs')],
      memoryCurrent: () => num('memory.current'),
      memoryPeak: () => num('memory.peak'),
      oomKills: () => stat('oom_kill'),
      pidsEvents: () => { const l = (read(path.join(dir, 'pids.events')) || '').match(/max (\d+)/); return l ? Number(l[1]) : 0; },
    };
  } catch (e) {
    return { reason: `cgroup v2 at ${parent}: ${e.code || e.message}` };
  }
}

function tryV1(limits, name) {
  const own = ownGroups();
  const all = mounts().filter((x) => x.type === 'cgroup');
  const made = [];
  const dirOf = {};
  try {
    for (const c of controllersWanted(limits)) {
      const m = all.find((x) => x.options.includes(c));
      const entry = [...own.entries()].find(([k]) => k.split(',').includes(c));
      if (!m || !entry) throw new Error(`cgroup v1: no ${c} hierarchy`);
      const dir = path.join(underMount(m, entry[1]), name);
      fs.mkdirSync(dir);
      made.push(dir);
      dirOf[c] = dir;
    }
    if (limits.memoryMax != null) {
      write(path.join(dirOf.memory, 'memory.limit_in_bytes'), String(limits.memoryMax));
      const memsw = path.join(dirOf.memory, 'memory.memsw.limit_in_bytes');
      if (fs.existsSync(memsw)) write(memsw, String(limits.memoryMax));
    }
    if (limits.pidsMax != null) write(path.join(dirOf.pids, 'pids.max'), String(limits.pidsMax));
  } catch (e) {
    for (const d of made.reverse()) { try { fs.rmdirSync(d); } catch { /* best effort */ } }
    return { reason: `${e.code ? `cgroup v1: ${e.code} ${e.path || ''}` : e.message}` };
  }
  const num = (c, f) => { const t = dirOf[c] && read(path.join(dirOf[c], f)); return t ? Number(t.trim()) : null; };
  return {
    ok: true, version: 1, dirs: made, procsFiles: made.map((d) => path.join(d, 'cgroup.procs')),
    memoryCurrent: () => num('memory', 'memory.usage_in_bytes'),
    memoryPeak: () => num('memory', 'memory.max_usage_in_bytes'),
    oomKills: () => {
      const m = (dirOf.memory && read(path.join(dirOf.memory, 'memory.oom_control')) || '').match(/oom_kill (\d+)/);
      return m ? Number(m[1]) : 0;
    },
    pidsEvents: () => { const l = (dirOf.pids && read(path.join(dirOf.pids, 'pids.events')) || '').match(/max (\d+)/); return l ? Number(l[1]) : 0; },
  };
}

// Makes a group with the given limits (bytes of memory, number of tasks; leave one out to not
// limit it; memoryHigh, the v2 throttling mark, only beside memoryMax and only on cgroup v2). Returns {ok: true, procsFiles, memoryCurrent(), memoryPeak(), oomKills(),
// pidsEvents(), remove()} or {ok: false, reason}.
function create(limits) {
  const name = `davnopis-test-${process.pid}-${serial++}`;
  const reasons = [];
  for (const attempt of [tryV2, tryV1]) {
    const g = attempt(limits, name);
    if (g.ok) {
      g.remove = () => {
        for (const d of [...g.dirs].reverse()) {
          for (let i = 0; i < 50; i++) {
            try { fs.rmdirSync(d); break; } catch (e) {
              if (e.code === 'ENOENT') break;
              Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
            }
          }
        }
      };
      return g;
    }
    reasons.push(g.reason);
  }
  return { ok: false, reason: reasons.join('; ') };
}

// Ends this test file as Skipped (ctest's SKIP_RETURN_CODE 77), saying why.
function skip(reason) {
  process.stdout.write(`# Skipped: ${reason}\n`);
  process.exit(77);
}

module.exports = { create, skip };
