// Runs one node:test file for CTest: its report on standard output, its exit status passed on,
// and status 77 (the tests' SKIP_RETURN_CODE) when every test in it skipped, so that a file
// that could not run here reports Skipped instead of Passed.
//   node tests/node_test.mjs tests/e2e/pages.test.mjs
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const SkipStatus = 77;

// The counts of a TAP summary ("# tests 3", "# pass 2", "# skipped 1"), 0 for one it lacks.
function tapCounts(tap) {
  const count = (name) => Number(tap.match(new RegExp(`^# ${name} (\\d+)$`, 'm'))?.[1] ?? 0);
  return { tests: count('tests'), pass: count('pass'), skip: count('skip(?:ped)?') };
}

function main(file) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'davnopis-node-test-'));
  const tapFile = path.join(dir, 'report.tap');
  try {
    const run = spawnSync(
      process.execPath,
      ['--test', '--test-reporter=tap', '--test-reporter-destination=stdout',
        '--test-reporter=tap', `--test-reporter-destination=${tapFile}`, file],
      { stdio: 'inherit' },
    );
    if (run.error) throw run.error;
    if (run.status !== 0) return run.status ?? 1;
    const counts = tapCounts(fs.readFileSync(tapFile, 'utf8'));
    // A suite skipped as a whole counts no tests at all.
    if (counts.tests === 0 || (counts.pass === 0 && counts.skip > 0)) {
      console.log(`${path.basename(file)}: nothing ran here (${counts.skip} skipped)`);
      return SkipStatus;
    }
    return 0;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

process.exitCode = main(process.argv[2]);
