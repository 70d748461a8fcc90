// Test harness for the built site: fixtures in the test database, the `web` binary started in a
// scratch working directory with a copy of the project's templates, and raw HTTP requests.
//
// Environment: DAVNOPIS_WEB_BIN (the binary), DAVNOPIS_TEST_PSQL (psql on the test database),
// DAVNOPIS_TEST_PGCTL (pg_ctl of the test cluster), DAVNOPIS_DB_PASSWORD (passed on to the site).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const SiteHost = '127.0.0.1';
export const SitePort = 8080;
export const SiteURL = `http://${SiteHost}:${SitePort}`;

const sourceDir =
  process.env.DAVNOPIS_SOURCE_DIR ||
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// Why the site tests cannot run here, or false. Tests pass it as their `skip` option.
export function skipReason() {
  if (!process.env.DAVNOPIS_TEST_PSQL) return 'DAVNOPIS_TEST_PSQL is not set (run through ./dev test)';
  if (!process.env.DAVNOPIS_WEB_BIN) return 'DAVNOPIS_WEB_BIN is not set';
  return false;
}

// Runs SQL through the test database's psql; returns its unaligned output, throws on failure
// (so too when it has not finished in 30 s, as behind a lock nobody lets go of).
export function psql(sql) {
  const r = spawnSync(process.env.DAVNOPIS_TEST_PSQL, ['-At', '-f', '-'], {
    input: sql,
    encoding: 'utf8',
    timeout: 30000,
  });
  if (r.status !== 0) throw new Error(`psql failed (${r.status}): ${r.stderr || r.error}`);
  return r.stdout;
}

// A text as an SQL literal (standard_conforming_strings is on by default).
export function sqlText(s) {
  return `'${String(s).replaceAll("'", "''")}'`;
}

// Replaces every row of `articles` by `rows`. A row names at least `id`; missing fields get
// plausible values. `createdAt` is a Date, an RFC 3339 text or an SQL expression in {sql: …}.
export function loadArticles(rows) {
  const values = rows.map((r) => {
    const createdAt =
      r.createdAt?.sql ??
      `${sqlText(r.createdAt instanceof Date ? r.createdAt.toISOString() : r.createdAt ?? new Date().toISOString())}::timestamptz`;
    return `(${[
      String(BigInt(r.id)),
      sqlText(r.title ?? `Clanak broj ${r.id}`),
      sqlText(r.content ?? `Ovo je tekst clanka broj ${r.id}, dovoljno dug za listu dana.`),
      sqlText(r.slug ?? `clanak-${r.id}`),
      sqlText(r.originalUrl ?? `https://example.com/vijesti/${r.id}`),
      String(r.sourceId ?? 1),
      createdAt,
    ].join(', ')})`;
  });
  let sql = 'begin;\ndelete from articles;\n';
  if (values.length) {
    sql +=
      'insert into articles (id, title, content, slug, original_url, source_id, created_at) values\n' +
      values.join(',\n') +
      ';\n';
  }
  psql(sql + 'commit;\n');
}

// Runs the test cluster's pg_ctl with `args` ("stop", "-m", "fast" or "start").
export function pgctl(...args) {
  const r = spawnSync(process.env.DAVNOPIS_TEST_PGCTL, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`pg_ctl ${args.join(' ')} failed: ${r.stderr || r.stdout}`);
}

function portAnswers() {
  return new Promise((resolve) => {
    const s = net.connect(SitePort, SiteHost);
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the site binary on 127.0.0.1:8080 in a scratch directory holding web/tpl, with `tz`
// as TZ (undefined leaves TZ unset). Resolves when the port answers; the result's stop() ends
// the process and removes the directory, and output() gives what it wrote so far.
export async function startSite({ tz } = {}) {
  if (await portAnswers()) throw new Error(`port ${SitePort} is already taken`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'davnopis-site-'));
  fs.cpSync(path.join(sourceDir, 'web', 'tpl'), path.join(dir, 'web', 'tpl'), { recursive: true });
  const env = { ...process.env };
  delete env.TZ;
  if (tz !== undefined) env.TZ = tz;
  const child = spawn(process.env.DAVNOPIS_WEB_BIN, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  let exited = null;
  const exit = new Promise((resolve) => child.once('exit', (code, signal) => resolve((exited = { code, signal }))));
  child.once('error', (e) => (out += `spawn failed: ${e.message}\n`));
  const site = {
    output: () => out,
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exit;
        clearTimeout(t);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  for (const deadline = Date.now() + 15000; Date.now() < deadline; await sleep(25)) {
    if (exited || child.exitCode !== null) break;
    if (await portAnswers()) return site;
  }
  await site.stop();
  throw new Error(`the site did not start (exit ${JSON.stringify(exited)}):\n${out}`);
}

// Sends one request with `target` exactly as given (no path normalisation) and resolves with
// { status, headers, body }.
export function request(target, { method = 'GET', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: SiteHost, port: SitePort, method, path: target, agent: false, headers, timeout: 20000 },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () =>
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }),
        );
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error(`no answer for ${target}`)));
    req.on('error', reject);
    req.end();
  });
}

const entities = { amp: '&', lt: '<', gt: '>', quot: '"', '#34': '"', '#39': "'", '#43': '+' };
export function unescapeHTML(s) {
  return s.replace(/&(amp|lt|gt|quot|#34|#39|#43);/g, (_, e) => entities[e]);
}

// The href of the first <a> whose rel is `rel`, unescaped, or null.
export function linkHref(html, rel) {
  for (const m of html.matchAll(/<a\b[^>]*>/g)) {
    if (!new RegExp(`\\brel="${rel}"`).test(m[0])) continue;
    const href = /\bhref="([^"]*)"/.exec(m[0]);
    return href ? unescapeHTML(href[1]) : null;
  }
  return null;
}

// The articles of a listing page in order: { href, title, source, datetime, age }.
export function listedArticles(html) {
  const re =
    /<li>\s*<h2><a href="([^"]*)">([^<]*)<\/a><\/h2>\s*<p class="meta"><span class="source">([^<]*)<\/span> <time datetime="([^"]*)">([^<]*)<\/time>/g;
  return [...html.matchAll(re)].map((m) => ({
    href: unescapeHTML(m[1]),
    title: unescapeHTML(m[2]),
    source: m[3],
    datetime: unescapeHTML(m[4]),
    age: m[5],
  }));
}

// The text between <tag ...> and </tag> of the first such element, unescaped, or null.
export function elementText(html, tag) {
  const m = new RegExp(`<${tag}\\b[^>]*>([\\s\\S]*?)</${tag}>`).exec(html);
  return m ? unescapeHTML(m[1]) : null;
}

const pad = (n, w = 2) => String(n).padStart(w, '0');

// YYYY-MM-DD of `date` seen `offsetSeconds` east of UTC.
export function dateText(date, offsetSeconds = 0) {
  const d = new Date(date.getTime() + offsetSeconds * 1000);
  return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
}

// The date text `days` calendar days after the date text `text`.
export function addDays(text, days) {
  return dateText(new Date(Date.parse(`${text}T00:00:00Z`) + days * 86400000));
}

// The full date-time age text of an RFC 3339 instant, in the offset it carries.
export function wallClockText(rfc3339) {
  const m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)/.exec(rfc3339);
  return m ? `${m[3]}.${m[2]}.${m[1]}. ${m[4]}:${m[5]}:${m[6]}` : null;
}
