// End-to-end test of PelnoMCP driven by the official MCP TypeScript SDK v2
// client, the official client that speaks the 2026-07-28 revision
// (server/discover instead of initialize, a _meta envelope on every request,
// resultType on every result). The v2 client picks its revision with
// `versionNegotiation.mode`:
//   - absent (the default, the same as 'legacy'): the 2025 initialize
//     handshake, nothing else;
//   - 'auto': server/discover first, on a short-lived second copy of the
//     helper that the SDK spawns from the same command line; a real discover
//     result makes the session 2026-07-28, anything else falls back to
//     initialize on the session's own helper;
//   - { pin: '2026-07-28' }: server/discover and no fallback.
// The helper must carry a 2026-07-28 session to Pelno unchanged, and once
// Pelno is gone answer that session in its own revision, while a 2025
// session keeps the answers it always had.
//
// Pelno here is a stand-in written below: a Unix-socket server that serves
// both revisions, as a Pelno that supports 2026-07-28 would, and that the
// test makes quit at the moment it chooses. The preference that would let
// the helper launch the application stays off, so the stand-in is the only
// Pelno the helper can ever reach.
//
// Run with: PELNO_BIN=/abs/PelnoMCP node --test sdk_v2_e2e.test.mjs
// (run.sh beside this file does that after `npm ci`).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { StringDecoder } from 'node:string_decoder';
import { setTimeout as delay } from 'node:timers/promises';
import { Client, SdkError, SdkErrorCode } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { plist, step, textOf } from '../e2e/common.mjs';

const BUNDLE_ID = 'com.example.pelno-e2e-v2';
const OFF_TEXT = "Pelno's AI connection is off or Pelno isn't running.";
const GONE_TEXT = 'Pelno quit, was updated, or refused the connection before answering.';
const MODERN = '2026-07-28';
const PROTOCOL_VERSION_KEY = 'io.modelcontextprotocol/protocolVersion';
const SERVER_INFO_KEY = 'io.modelcontextprotocol/serverInfo';
const METHOD_NOT_FOUND = -32601;
// What the helper's offline initialize reports about itself. The test
// without Pelno checks it against the helper's real answer, so the 2026-07-28
// answers below are held to the same identity, not to a copy of it.
const HELPER_INFO = { name: 'pelno', title: 'Pelno', version: '0' };
const STANDIN_INFO = { name: 'pelno-standin', version: '1.0.0' };

// Each step gets its own deadline, well inside the per-test one, so a hang
// is reported as the step that hung rather than as a silent stuck run.
const STEP_MS = 15000;
const TEST_MS = 60000;
// Longer than a step's deadline on purpose: the SDK treats a probe that times
// out on stdio as a legacy server, so a fallback caused by silence (rather
// than by the helper's answer) fails its step instead of passing unnoticed.
const PROBE_MS = 30000;

const PELNO_BIN = process.env.PELNO_BIN;

// The SDK's stdio transport adds a few variables of ours (HOME, LOGNAME,
// SHELL, TERM, USER) to whatever environment we give the helper. Dropping
// them here means the helper sees only the sandbox's variables; HOME is
// given explicitly anyway.
for (const name of ['LOGNAME', 'SHELL', 'TERM', 'USER']) delete process.env[name];

// ---------------------------------------------------------------------------
// The stand-in Pelno.

const STANDIN_TOOLS = [
    {
        name: 'echo',
        description: 'Returns its text.',
        inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] },
    },
    {
        // Never answered: the call stays in flight until the test makes Pelno quit.
        name: 'hold',
        description: 'Waits for ever.',
        inputSchema: { type: 'object', properties: {} },
    },
];

// Serves newline-delimited JSON-RPC on the socket the helper connects to.
// A request carrying the 2026-07-28 envelope gets a 2026-07-28 answer
// (resultType, the cache hints on lists, the server's identity in _meta);
// any other request gets the 2025 answer, as a Pelno serving both would give.
class StandInPelno {
    constructor(socketPath) {
        this.socketPath = socketPath;
        this.server = null;
        this.connections = new Set();
        this.received = []; // { line, message } for every line read, on every connection
        this.waiters = [];
    }

    start() {
        fs.mkdirSync(path.dirname(this.socketPath), { recursive: true });
        this.server = net.createServer((socket) => this.serve(socket));
        return new Promise((resolve, reject) => {
            this.server.once('error', reject);
            this.server.listen(this.socketPath, () => {
                this.server.off('error', reject);
                resolve();
            });
        });
    }

    // Quits the way Pelno does: it stops listening first, so the helper
    // cannot slip a new connection in, then drops every connection without
    // answering what is still waiting on it.
    async quit() {
        if (!this.server) return;
        const server = this.server;
        this.server = null;
        const closed = new Promise((resolve) => server.close(() => resolve()));
        for (const socket of this.connections) socket.destroy();
        await closed;
        fs.rmSync(this.socketPath, { force: true });
    }

    // Resolves with the first line read (already, or later) that `predicate` accepts.
    waitFor(predicate) {
        const seen = this.received.find(predicate);
        if (seen) return Promise.resolve(seen);
        return new Promise((resolve) => this.waiters.push({ predicate, resolve }));
    }

    serve(socket) {
        this.connections.add(socket);
        socket.on('close', () => this.connections.delete(socket));
        // A helper that is killed mid-write (the SDK ends its probe copy with
        // SIGTERM) resets the connection; that is no fault of the stand-in's.
        socket.on('error', () => {});
        socket.setEncoding('utf8');
        let pending = '';
        socket.on('data', (chunk) => {
            pending += chunk;
            for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
                const line = pending.slice(0, end);
                pending = pending.slice(end + 1);
                this.handle(socket, line);
            }
        });
    }

    handle(socket, line) {
        let message;
        try {
            message = JSON.parse(line);
        } catch {
            return;
        }
        if (message === null || typeof message !== 'object') return;
        const entry = { line, message };
        this.received.push(entry);
        this.waiters = this.waiters.filter((waiter) => {
            if (!waiter.predicate(entry)) return true;
            waiter.resolve(entry);
            return false;
        });
        if (!('id' in message) || typeof message.method !== 'string') {
            return; // notifications (initialized, cancelled) need no answer
        }
        const answer = this.answer(message);
        if (answer !== undefined) socket.write(`${JSON.stringify({ jsonrpc: '2.0', id: message.id, ...answer })}\n`);
    }

    answer({ method, params = {} }) {
        const modern = params?._meta?.[PROTOCOL_VERSION_KEY] === MODERN;
        const complete = (result) =>
            modern ? { result: { resultType: 'complete', ...result, _meta: { [SERVER_INFO_KEY]: STANDIN_INFO } } } : { result };
        const cacheable = (result) => complete(modern ? { ...result, ttlMs: 0, cacheScope: 'private' } : result);
        const notFound = { error: { code: METHOD_NOT_FOUND, message: `Method not found: ${method}` } };
        switch (method) {
            case 'server/discover':
                if (!modern) return { error: { code: -32602, message: 'server/discover needs the 2026-07-28 _meta envelope' } };
                return cacheable({ supportedVersions: [MODERN], capabilities: { tools: {}, prompts: {} } });
            case 'initialize':
                if (modern) return notFound; // there is no initialize in 2026-07-28
                return {
                    result: {
                        protocolVersion: params.protocolVersion,
                        capabilities: { tools: {}, prompts: {} },
                        serverInfo: STANDIN_INFO,
                    },
                };
            case 'ping':
                return modern ? notFound : { result: {} };
            case 'tools/list':
                return cacheable({ tools: STANDIN_TOOLS });
            case 'prompts/list':
                return cacheable({ prompts: [] });
            case 'tools/call':
                if (params.name === 'hold') return undefined;
                if (params.name === 'echo') return complete({ content: [{ type: 'text', text: String(params.arguments?.text) }] });
                return complete({ content: [{ type: 'text', text: `No tool named ${params.name}` }], isError: true });
            default:
                return notFound;
        }
    }
}

// ---------------------------------------------------------------------------
// The sandbox and the client sessions.

// Lays out <tmp>/Pelno.app with the helper inside it, plus separate home,
// data and config directories, and no preference file: the helper may never
// launch anything. The bundle's executable is a script that only leaves a
// mark, so a launch that should not happen is seen rather than missed.
function makeSandbox() {
    assert.ok(PELNO_BIN && path.isAbsolute(PELNO_BIN), 'PELNO_BIN must be the absolute path of the built PelnoMCP');
    // realpath: the helper finds its bundle from its own resolved path, and
    // a short real path keeps the socket path within the Unix-socket limit.
    const root = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'pelno-e2e2-'));
    const sandbox = {
        root,
        helper: path.join(root, 'Pelno.app/Contents/MacOS/PelnoMCP'),
        socketPath: path.join(root, 'data/Pelno/ai.sock'),
        launchMark: path.join(root, 'launched'),
        sessions: [],
        standIn: null,
        env: {
            PATH: process.env.PATH ?? '/usr/bin:/bin',
            HOME: path.join(root, 'home'),
            XDG_DATA_HOME: path.join(root, 'data'),
            XDG_CONFIG_HOME: path.join(root, 'config'),
        },
    };
    try {
        assert.ok(!/[\s'"]/.test(root), `temporary directory has white space or quotes: ${root}`);
        assert.ok(Buffer.byteLength(sandbox.socketPath) < 104, `temporary directory too long: ${root}`);
        const macos = path.join(root, 'Pelno.app/Contents/MacOS');
        fs.mkdirSync(macos, { recursive: true });
        for (const dir of ['home', 'data', 'config']) fs.mkdirSync(path.join(root, dir));
        fs.copyFileSync(PELNO_BIN, sandbox.helper);
        fs.chmodSync(sandbox.helper, 0o755);
        fs.writeFileSync(path.join(macos, 'pelno-app'), `#!/bin/sh\necho "$@" > '${sandbox.launchMark}'\n`, { mode: 0o755 });
        fs.writeFileSync(
            path.join(root, 'Pelno.app/Contents/Info.plist'),
            plist(
                `\t<key>CFBundleIdentifier</key>\n\t<string>${BUNDLE_ID}</string>\n` +
                    `\t<key>CFBundleExecutable</key>\n\t<string>pelno-app</string>\n`,
            ),
        );
    } catch (error) {
        fs.rmSync(root, { recursive: true, force: true });
        throw error;
    }
    return sandbox;
}

async function startStandIn(sandbox) {
    sandbox.standIn = new StandInPelno(sandbox.socketPath);
    await step('stand-in Pelno listens', STEP_MS, sandbox.standIn.start());
    return sandbox.standIn;
}

// Pids of the processes started from this sandbox (the helpers, including
// the SDK's probe copies): their command line names the sandbox's path.
function processesIn(sandbox) {
    const pids = [];
    for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
        try {
            if (fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').includes(sandbox.root)) pids.push(Number(name));
        } catch {
            // gone in the meantime
        }
    }
    return pids;
}

// The client for one negotiation mode: `negotiation` undefined is the
// SDK's default, given no option at all, exactly as an assistant that never
// heard of the option would construct it.
function makeClient(negotiation) {
    const info = { name: 'pelno-e2e-v2', version: '1.0.0' };
    if (negotiation === undefined) return new Client(info);
    return new Client(info, { versionNegotiation: { mode: negotiation, probe: { timeoutMs: PROBE_MS } } });
}

// Starts the helper through the SDK's stdio transport without connecting.
function openSession(sandbox, label, negotiation) {
    const transport = new StdioClientTransport({
        command: sandbox.helper,
        args: [],
        env: sandbox.env,
        cwd: sandbox.root,
        stderr: 'pipe',
    });
    const stderr = [];
    transport.stderr.on('data', (chunk) => stderr.push(chunk));
    const session = { label, client: makeClient(negotiation), transport, stderr, child: null, exited: null, sent: [], lines: [] };
    sandbox.sessions.push(session);
    return session;
}

// Connects a client in the given mode. After the handshake it records what
// the client sends and, separately from the SDK's own parsing, every line
// the helper writes, so the tests can check the replies as they were on the
// wire (the SDK strips resultType before handing a result over).
async function connect(sandbox, label, negotiation) {
    const session = openSession(sandbox, label, negotiation);
    const { client, transport } = session;
    await step(`${label}: connect`, STEP_MS, client.connect(transport, { timeout: STEP_MS }));
    // The transport keeps its child process to itself; its exit status is
    // what tells whether the helper ended cleanly when its input closed.
    const child = transport._process;
    assert.ok(child, 'the SDK transport exposes no child process');
    session.child = child;
    session.exited =
        child.exitCode !== null || child.signalCode !== null
            ? Promise.resolve({ code: child.exitCode, signal: child.signalCode })
            : new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

    const decoder = new StringDecoder('utf8');
    let pending = '';
    child.stdout.on('data', (chunk) => {
        pending += decoder.write(chunk);
        for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const line = pending.slice(0, end);
            pending = pending.slice(end + 1);
            let message;
            try {
                message = JSON.parse(line);
            } catch {
                message = undefined;
            }
            session.lines.push({ line, message });
        }
    });
    const send = transport.send.bind(transport);
    transport.send = (message, options) => {
        session.sent.push(message);
        return send(message, options);
    };
    return session;
}

// The request the client sent last that `predicate` accepts.
function lastSent(session, predicate, what) {
    const found = session.sent.filter(predicate).at(-1);
    assert.ok(found, `the client sent no ${what}`);
    return found;
}

// The helper's lines that answer `request` (responses only: a line with the
// id and no method). Every forwarded request is answered exactly once.
function onlyReplyTo(session, request) {
    const replies = session.lines.filter(
        ({ message }) => message && typeof message === 'object' && !('method' in message) && message.id === request.id,
    );
    assert.equal(replies.length, 1, `${request.method} ${request.id} answered ${replies.length} times: ${JSON.stringify(replies)}`);
    return replies[0].message;
}

// Closes the client (which closes the helper's input) and checks that the
// helper then exits by itself with status 0 and wrote nothing to stderr.
async function closeAndCheckExit(session) {
    await step(`${session.label}: client close`, STEP_MS, session.client.close());
    const { code, signal } = await step(`${session.label}: helper exit after close`, STEP_MS, session.exited);
    assert.equal(signal, null, `helper ended by signal ${signal} (the SDK kills it when it does not exit within 2 s)`);
    assert.equal(code, 0, `helper exit status ${code}`);
    // Let the last piped bytes of standard error arrive before judging it.
    await delay(50);
    assert.equal(Buffer.concat(session.stderr).toString('utf8'), '', 'helper wrote to standard error');
}

function assertNoLaunch(sandbox) {
    assert.ok(!fs.existsSync(sandbox.launchMark), 'the application was launched although the preference is absent');
}

async function cleanUp(sandbox) {
    for (const session of sandbox.sessions) {
        await session.client.close().catch(() => {});
        const child = session.child;
        if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
    await sandbox.standIn?.quit().catch(() => {});
    for (const pid of processesIn(sandbox)) {
        try {
            process.kill(pid, 'SIGKILL');
        } catch {
            // gone in the meantime
        }
    }
    fs.rmSync(sandbox.root, { recursive: true, force: true });
}

// Starts a tools/call of the stand-in's `hold` tool, waits until Pelno has
// it, then makes Pelno quit: the call is certainly in flight when the
// connection ends. Returns the request as sent and the client's outcome.
async function callThenQuit(session, standIn) {
    const arrived = standIn.waitFor(({ message }) => message?.method === 'tools/call' && message.params?.name === 'hold');
    const outcome = session.client.callTool({ name: 'hold', arguments: {} }, { timeout: STEP_MS });
    outcome.catch(() => {}); // judged below, after the quit
    const held = await step(`${session.label}: Pelno receives the held call`, STEP_MS, arrived);
    const request = lastSent(session, (m) => m.method === 'tools/call' && m.params?.name === 'hold', 'held tools/call');
    assert.equal(held.line, JSON.stringify(request), 'the helper changed the request on its way to Pelno');
    await step(`${session.label}: Pelno quits`, STEP_MS, standIn.quit());
    const started = Date.now();
    const result = await step(`${session.label}: answer to the call in flight`, 5000, outcome);
    return { request, result, ms: Date.now() - started };
}

before(() => {
    assert.ok(PELNO_BIN && fs.existsSync(PELNO_BIN), `PELNO_BIN not found: ${PELNO_BIN}`);
});

// ---------------------------------------------------------------------------

test('auto mode negotiates 2026-07-28 with Pelno through the helper and keeps it after Pelno quits', { timeout: TEST_MS }, async (t) => {
    const sandbox = makeSandbox();
    t.after(() => cleanUp(sandbox));
    const standIn = await startStandIn(sandbox);

    // 1. The probe copy of the helper forwards server/discover to Pelno, and
    // Pelno's answer makes the session 2026-07-28.
    const session = await connect(sandbox, 'auto', 'auto');
    const { client } = session;
    const discover = standIn.received.find(({ message }) => message.method === 'server/discover');
    assert.ok(discover, 'Pelno never received server/discover');
    assert.equal(discover.message.params?._meta?.[PROTOCOL_VERSION_KEY], MODERN);
    assert.equal(client.getProtocolEra(), 'modern', 'the client fell back to the 2025 revision');
    assert.equal(client.getNegotiatedProtocolVersion(), MODERN);
    assert.deepEqual(client.getServerVersion(), STANDIN_INFO, 'server/discover was not answered by Pelno');

    // 2. Requests reach Pelno exactly as the client wrote them, envelope and all.
    const listed = await step('tools/list', STEP_MS, client.listTools(undefined, { timeout: STEP_MS }));
    assert.deepEqual(
        listed.tools.map((tool) => tool.name),
        STANDIN_TOOLS.map((tool) => tool.name),
    );
    const listRequest = lastSent(session, (m) => m.method === 'tools/list', 'tools/list');
    assert.equal(listRequest.params?._meta?.[PROTOCOL_VERSION_KEY], MODERN, 'tools/list went out without the envelope');
    const forwarded = standIn.received.filter(({ message }) => message.method === 'tools/list' && message.id === listRequest.id);
    assert.deepEqual(
        forwarded.map(({ line }) => line),
        [JSON.stringify(listRequest)],
        'tools/list did not reach Pelno once and unchanged',
    );

    const text = 'héllo\nworld';
    const echoed = await step(
        'echo',
        STEP_MS,
        client.callTool({ name: 'echo', arguments: { text } }, { timeout: STEP_MS }),
    );
    assert.notEqual(echoed.isError, true, `echo failed: ${JSON.stringify(echoed)}`);
    assert.equal(textOf(echoed), text);

    // 3. Pelno quits while a call is in flight: the helper's gone reply must
    // be a 2026-07-28 tool result, or the SDK rejects it outright.
    const { request: held, result: gone, ms } = await callThenQuit(session, standIn);
    t.diagnostic(`gone reply ${ms} ms after Pelno quit`);
    assert.equal(gone.isError, true, `the gone reply is not a tool error: ${JSON.stringify(gone)}`);
    assert.ok(textOf(gone).startsWith(GONE_TEXT), `unexpected gone reply: ${textOf(gone)}`);
    const goneWire = onlyReplyTo(session, held);
    assert.equal(goneWire.result?.resultType, 'complete', `gone reply on the wire: ${JSON.stringify(goneWire)}`);
    assert.deepEqual(goneWire.result._meta?.[SERVER_INFO_KEY], HELPER_INFO);

    // 4. With Pelno gone, the same session's requests get the helper's own
    // answers in 2026-07-28 form. 'refresh' makes the SDK ask rather than
    // serve Pelno's list from its cache.
    const offlineList = await step(
        'offline tools/list',
        STEP_MS,
        client.listTools(undefined, { timeout: STEP_MS, cacheMode: 'refresh' }),
    );
    assert.deepEqual(
        offlineList.tools.map((tool) => tool.name),
        ['pelno_status'],
    );
    const offlineListWire = onlyReplyTo(session, lastSent(session, (m) => m.method === 'tools/list', 'tools/list'));
    assert.equal(offlineListWire.result?.resultType, 'complete', `offline tools/list: ${JSON.stringify(offlineListWire)}`);
    assert.equal(offlineListWire.result.ttlMs, 0);
    assert.equal(offlineListWire.result.cacheScope, 'private');
    assert.deepEqual(offlineListWire.result._meta?.[SERVER_INFO_KEY], HELPER_INFO);

    const status = await step(
        'offline pelno_status',
        STEP_MS,
        client.callTool({ name: 'pelno_status', arguments: {} }, { timeout: STEP_MS }),
    );
    assert.equal(status.isError, true, `pelno_status is not an error: ${JSON.stringify(status)}`);
    assert.ok(textOf(status).startsWith(OFF_TEXT), `unexpected pelno_status answer: ${textOf(status)}`);
    const statusWire = onlyReplyTo(session, lastSent(session, (m) => m.method === 'tools/call', 'tools/call'));
    assert.equal(statusWire.result?.resultType, 'complete', `offline tools/call: ${JSON.stringify(statusWire)}`);
    assert.deepEqual(statusWire.result._meta?.[SERVER_INFO_KEY], HELPER_INFO);

    // Pelno advertised prompts in its discover result, so the client still
    // asks; the offline helper serves no prompts, and 2026-07-28 has no empty
    // result to stand in for them.
    await assert.rejects(
        step('offline prompts/list', STEP_MS, client.listPrompts(undefined, { timeout: STEP_MS, cacheMode: 'refresh' })),
        (error) => {
            assert.equal(error.code, METHOD_NOT_FOUND, `prompts/list failed otherwise: ${error}`);
            return true;
        },
    );
    const promptsWire = onlyReplyTo(session, lastSent(session, (m) => m.method === 'prompts/list', 'prompts/list'));
    assert.equal(promptsWire.error?.code, METHOD_NOT_FOUND, `offline prompts/list: ${JSON.stringify(promptsWire)}`);

    // 5. Still one answer only for the call that was in flight, nothing launched,
    // and closing the client's end makes the helper exit cleanly.
    onlyReplyTo(session, held);
    assertNoLaunch(sandbox);
    await closeAndCheckExit(session);
});

test('the default mode stays in the 2025 revision with the same Pelno and gets the 2025 answers after it quits', { timeout: TEST_MS }, async (t) => {
    const sandbox = makeSandbox();
    t.after(() => cleanUp(sandbox));
    const standIn = await startStandIn(sandbox);

    // 1. The default client sends initialize and nothing else first; Pelno answers it.
    const session = await connect(sandbox, 'default', undefined);
    const { client } = session;
    assert.equal(client.getProtocolEra(), 'legacy');
    assert.deepEqual(client.getServerVersion(), STANDIN_INFO, 'initialize was not answered by Pelno');
    assert.ok(
        !standIn.received.some(({ message }) => message.method === 'server/discover'),
        'the default mode sent server/discover',
    );

    const listed = await step('tools/list', STEP_MS, client.listTools(undefined, { timeout: STEP_MS }));
    assert.deepEqual(
        listed.tools.map((tool) => tool.name),
        STANDIN_TOOLS.map((tool) => tool.name),
    );
    const listRequest = lastSent(session, (m) => m.method === 'tools/list', 'tools/list');
    assert.equal(listRequest.params?._meta?.[PROTOCOL_VERSION_KEY], undefined, 'a 2025 request carried the envelope');

    // 2. The gone reply and the offline answers stay as they always were:
    // no resultType, no cache hints, no _meta.
    const { request: held, result: gone } = await callThenQuit(session, standIn);
    assert.equal(gone.isError, true, `the gone reply is not a tool error: ${JSON.stringify(gone)}`);
    assert.ok(textOf(gone).startsWith(GONE_TEXT), `unexpected gone reply: ${textOf(gone)}`);
    const goneWire = onlyReplyTo(session, held);
    assert.ok(goneWire.result, `gone reply on the wire: ${JSON.stringify(goneWire)}`);
    for (const member of ['resultType', '_meta']) {
        assert.ok(!(member in goneWire.result), `2025 gone reply has ${member}: ${JSON.stringify(goneWire)}`);
    }

    const offlineList = await step('offline tools/list', STEP_MS, client.listTools(undefined, { timeout: STEP_MS }));
    assert.deepEqual(
        offlineList.tools.map((tool) => tool.name),
        ['pelno_status'],
    );
    const offlineListWire = onlyReplyTo(session, lastSent(session, (m) => m.method === 'tools/list', 'tools/list'));
    for (const member of ['resultType', 'ttlMs', 'cacheScope', '_meta']) {
        assert.ok(!(member in offlineListWire.result), `2025 offline tools/list has ${member}: ${JSON.stringify(offlineListWire)}`);
    }

    const status = await step(
        'offline pelno_status',
        STEP_MS,
        client.callTool({ name: 'pelno_status', arguments: {} }, { timeout: STEP_MS }),
    );
    assert.equal(status.isError, true);
    assert.ok(textOf(status).startsWith(OFF_TEXT), `unexpected pelno_status answer: ${textOf(status)}`);
    const statusWire = onlyReplyTo(session, lastSent(session, (m) => m.method === 'tools/call', 'tools/call'));
    assert.ok(!('resultType' in statusWire.result), `2025 offline tools/call has resultType: ${JSON.stringify(statusWire)}`);

    // Any other 2025 request still gets the empty result, which ping accepts.
    await step('offline ping', STEP_MS, client.ping({ timeout: STEP_MS }));
    assert.deepEqual(onlyReplyTo(session, lastSent(session, (m) => m.method === 'ping', 'ping')).result, {});

    assertNoLaunch(sandbox);
    await closeAndCheckExit(session);
});

test('without Pelno, auto mode falls back to initialize and a pinned client fails at once', { timeout: TEST_MS }, async (t) => {
    const sandbox = makeSandbox();
    t.after(() => cleanUp(sandbox));

    // 1. The default mode: the helper's offline initialize, as with any 2025 client.
    const plain = await connect(sandbox, 'default', undefined);
    assert.equal(plain.client.getProtocolEra(), 'legacy');
    assert.deepEqual(plain.client.getServerVersion(), HELPER_INFO);
    await closeAndCheckExit(plain);

    // 2. Auto mode: the helper's `{}` for server/discover is no discover
    // result, so the client falls back to initialize and works in 2025. The
    // probe's long timeout means this step passes only on that answer.
    const auto = await connect(sandbox, 'auto', 'auto');
    assert.equal(auto.client.getProtocolEra(), 'legacy', 'auto mode did not fall back to the 2025 revision');
    assert.equal(auto.client.getDiscoverResult(), undefined);
    assert.deepEqual(auto.client.getServerVersion(), HELPER_INFO, 'initialize was not answered by the helper');
    const listed = await step('auto: tools/list', STEP_MS, auto.client.listTools(undefined, { timeout: STEP_MS }));
    assert.deepEqual(
        listed.tools.map((tool) => tool.name),
        ['pelno_status'],
    );
    const status = await step(
        'auto: pelno_status',
        STEP_MS,
        auto.client.callTool({ name: 'pelno_status', arguments: {} }, { timeout: STEP_MS }),
    );
    assert.equal(status.isError, true);
    assert.ok(textOf(status).startsWith(OFF_TEXT), `unexpected pelno_status answer: ${textOf(status)}`);
    const statusWire = onlyReplyTo(auto, lastSent(auto, (m) => m.method === 'tools/call', 'tools/call'));
    assert.ok(!('resultType' in statusWire.result), `a 2025 session got a 2026-07-28 answer: ${JSON.stringify(statusWire)}`);
    await closeAndCheckExit(auto);

    // 3. Pinned to 2026-07-28: no fallback, so connect must fail, quickly
    // (the helper answered; it did not time out) and with the SDK's own
    // negotiation error, leaving no helper behind.
    const pinned = openSession(sandbox, 'pinned', { pin: MODERN });
    await assert.rejects(
        step('pinned: connect', STEP_MS, pinned.client.connect(pinned.transport, { timeout: STEP_MS })),
        (error) => {
            assert.ok(error instanceof SdkError, `not the SDK's error: ${error}`);
            assert.equal(error.code, SdkErrorCode.EraNegotiationFailed, `${error}`);
            assert.match(error.message, /did not offer pinned protocol version 2026-07-28/);
            return true;
        },
    );
    assert.equal(pinned.transport.pid, null, 'the pinned session started a helper of its own');
    assert.deepEqual(processesIn(sandbox), [], 'a helper is still running after the failed connect');

    assertNoLaunch(sandbox);
});
