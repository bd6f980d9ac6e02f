// The throw-away sandbox of the end-to-end tests with the SDK v1 client in
// this folder, and the helper's session in it: a bundle whose "application"
// is pelno-sim, with its own home, data and configuration directories, so
// nothing of the user's Pelno is touched and every run starts from nothing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { plist, step } from './common.mjs';

export const BUNDLE_ID = 'com.example.pelno-e2e';

// Each step gets its own deadline, well inside the per-test one, so a hang
// is reported as the step that hung rather than as a silent stuck run.
export const STEP_MS = 15000;
export const TEST_MS = 60000;

export const PELNO_BIN = process.env.PELNO_BIN;
export const PELNO_SIM = process.env.PELNO_SIM;

// The SDK's stdio transport adds a few variables of ours (HOME, LOGNAME,
// SHELL, TERM, USER) to whatever environment we give the helper. Dropping
// them here means the helper, and the app it launches, see only the
// sandbox's variables; HOME is given explicitly anyway.
for (const name of ['LOGNAME', 'SHELL', 'TERM', 'USER']) delete process.env[name];

// Lays out <tmp>/Pelno.app with the helper and the stand-in app inside it,
// plus separate home, data and config directories. The preference that lets
// the helper launch the app is written only when `preferenceOn`.
export function makeSandbox(preferenceOn) {
    assert.ok(PELNO_BIN && path.isAbsolute(PELNO_BIN), 'PELNO_BIN must be the absolute path of the built PelnoMCP');
    assert.ok(PELNO_SIM && path.isAbsolute(PELNO_SIM), 'PELNO_SIM must be the absolute path of the built pelno-sim');
    // realpath: the helper finds its bundle from its own resolved path, and
    // a short real path keeps the socket path within the Unix-socket limit.
    const root = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'pelno-e2e-'));
    const sandbox = {
        root,
        helper: path.join(root, 'Pelno.app/Contents/MacOS/PelnoMCP'),
        pidFile: path.join(root, 'sim.pid'),
        simPids: new Set(),
        env: {
            PATH: process.env.PATH ?? '/usr/bin:/bin',
            HOME: path.join(root, 'home'),
            XDG_DATA_HOME: path.join(root, 'data'),
            XDG_CONFIG_HOME: path.join(root, 'config'),
        },
    };
    try {
        fillSandbox(sandbox, preferenceOn);
    } catch (error) {
        fs.rmSync(root, { recursive: true, force: true });
        throw error;
    }
    return sandbox;
}

function fillSandbox(sandbox, preferenceOn) {
    const { root } = sandbox;
    // The sim splits PELNO_SIM_OPTIONS on spaces, and the socket path must fit.
    assert.ok(!/\s/.test(root), `temporary directory has white space: ${root}`);
    assert.ok(Buffer.byteLength(path.join(root, 'data/Pelno/ai.sock')) < 104, `temporary directory too long: ${root}`);
    sandbox.env.PELNO_SIM_OPTIONS = `--pid-file ${sandbox.pidFile} --idle-exit-ms 20000`;

    const macos = path.join(root, 'Pelno.app/Contents/MacOS');
    fs.mkdirSync(macos, { recursive: true });
    for (const dir of ['home', 'data', 'config']) fs.mkdirSync(path.join(root, dir));
    fs.copyFileSync(PELNO_BIN, sandbox.helper);
    fs.chmodSync(sandbox.helper, 0o755);
    fs.copyFileSync(PELNO_SIM, path.join(macos, 'pelno-sim'));
    fs.chmodSync(path.join(macos, 'pelno-sim'), 0o755);
    fs.writeFileSync(
        path.join(root, 'Pelno.app/Contents/Info.plist'),
        plist(
            `\t<key>CFBundleIdentifier</key>\n\t<string>${BUNDLE_ID}</string>\n` +
                `\t<key>CFBundleExecutable</key>\n\t<string>pelno-sim</string>\n`,
        ),
    );
    if (preferenceOn) {
        fs.writeFileSync(
            path.join(root, 'config', `${BUNDLE_ID}.plist`),
            plist('\t<key>AIAssistants.enabled</key>\n\t<true/>\n'),
        );
    }
}

// Remembers the pid of the sim the helper launched last; each launch
// rewrites the file, so it is read after every step that may launch one.
export function noteSimPid(sandbox) {
    try {
        const pid = Number.parseInt(fs.readFileSync(sandbox.pidFile, 'utf8').trim(), 10);
        if (pid > 0) sandbox.simPids.add(pid);
    } catch {
        // No file: no sim was launched (yet).
    }
}

// Kills every sim this sandbox launched that is still running. The command
// line is checked first so that a pid reused by another process is left alone.
function killSims(sandbox) {
    noteSimPid(sandbox);
    for (const pid of sandbox.simPids) {
        let cmdline = '';
        try {
            cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
        } catch {
            continue; // already gone
        }
        if (!cmdline.includes(sandbox.root)) continue;
        try {
            process.kill(pid, 'SIGKILL');
        } catch {
            // gone in the meantime
        }
    }
}

// Starts the helper through the SDK's stdio transport and connects `client`
// (by default one that declares no capabilities). Returns what the steps and
// the clean-up need: the client, the helper's child process, its collected
// standard error and a promise of its exit.
export async function connect(sandbox, client = new Client({ name: 'pelno-e2e', version: '1.0.0' })) {
    const transport = new StdioClientTransport({
        command: sandbox.helper,
        args: [],
        env: sandbox.env,
        cwd: sandbox.root,
        stderr: 'pipe',
    });
    const stderr = [];
    transport.stderr.on('data', (chunk) => stderr.push(chunk));
    const session = { client, transport, stderr, child: null, exited: null };
    sandbox.session = session;
    await step('connect (initialize)', STEP_MS, client.connect(transport, { timeout: STEP_MS }));
    // The transport keeps its child process to itself; its exit status is
    // what tells whether the helper ended cleanly when its input closed.
    session.child = transport._process;
    assert.ok(session.child, 'the SDK transport exposes no child process');
    const child = session.child;
    session.exited =
        child.exitCode !== null || child.signalCode !== null
            ? Promise.resolve({ code: child.exitCode, signal: child.signalCode })
            : new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    return session;
}

// Closes the client (which closes the helper's input) and checks that the
// helper then exits by itself with status 0 and wrote nothing to stderr.
export async function closeAndCheckExit(session) {
    await step('client close', STEP_MS, session.client.close());
    const { code, signal } = await step('helper exit after close', STEP_MS, session.exited);
    assert.equal(signal, null, `helper ended by signal ${signal} (the SDK kills it when it does not exit within 2 s)`);
    assert.equal(code, 0, `helper exit status ${code}`);
    // Let the last piped bytes of standard error arrive before judging it.
    await delay(50);
    assert.equal(Buffer.concat(session.stderr).toString('utf8'), '', 'helper wrote to standard error');
}

export async function cleanUp(sandbox) {
    const session = sandbox.session;
    if (session) {
        await session.client.close().catch(() => {});
        const child = session.child;
        if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
    killSims(sandbox);
    fs.rmSync(sandbox.root, { recursive: true, force: true });
}

// For each test file's `before`: the binaries under test are there.
export function checkBinaries() {
    assert.ok(PELNO_BIN && fs.existsSync(PELNO_BIN), `PELNO_BIN not found: ${PELNO_BIN}`);
    assert.ok(PELNO_SIM && fs.existsSync(PELNO_SIM), `PELNO_SIM not found: ${PELNO_SIM}`);
}
