// End-to-end test of the session on every connection, with the official MCP
// TypeScript SDK on both sides of the helper: the assistant is an SDK Client
// that can be asked for input (form elicitation), and Pelno is an SDK
// McpServer per connection on the Unix socket, whose one tool asks the user
// through the assistant. An SDK server asks only a client whose initialize
// declared elicitation, so its tool works on a connection made after the
// session began only if the helper begins that connection with the
// assistant's initialize. The helper's bundle is the one of sandbox.mjs, with
// the preference absent: the stand-in here is the only Pelno it can reach.
//
// Run with: PELNO_BIN=/abs/PelnoMCP PELNO_SIM=/abs/pelno-sim node --test elicitation_e2e.test.mjs
// (run.sh beside this file does that after `npm ci`).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { ReadBuffer, serializeMessage } from '@modelcontextprotocol/sdk/shared/stdio.js';
import { ElicitRequestSchema, ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { step, textOf } from './common.mjs';
import { STEP_MS, TEST_MS, checkBinaries, cleanUp, closeAndCheckExit, connect, makeSandbox } from './sandbox.mjs';

const CLIENT_INFO = { name: 'pelno-e2e-assistant', version: '2.3.4' };
const ANSWER = { name: 'Ada Lovelace' };

// The SDK's transports are stdio and HTTP; Pelno speaks newline-delimited
// JSON-RPC on a Unix socket, framed as on stdio, so this is the stdio
// server transport's reading and writing over a connected socket.
class SocketTransport {
    constructor(socket) {
        this.socket = socket;
        this.buffer = new ReadBuffer();
    }

    async start() {
        this.socket.on('data', (chunk) => {
            this.buffer.append(chunk);
            for (;;) {
                let message;
                try {
                    message = this.buffer.readMessage();
                } catch (error) {
                    this.onerror?.(error); // that line is dropped; the next may be good
                    continue;
                }
                if (message === null) break;
                this.onmessage?.(message);
            }
        });
        this.socket.on('error', (error) => this.onerror?.(error));
        this.socket.on('close', () => this.onclose?.());
    }

    send(message) {
        return new Promise((resolve, reject) =>
            this.socket.write(serializeMessage(message), (error) => (error ? reject(error) : resolve())),
        );
    }

    async close() {
        this.socket.destroy();
    }
}

// Pelno built on the SDK: each accepted connection gets its own McpServer,
// as each helper is one assistant's session. `connections` keeps them in
// the order accepted, for the test to ask each whom it served.
class SdkPelno {
    constructor(socketPath) {
        this.socketPath = socketPath;
        this.listener = null;
        this.connections = [];
        this.waiters = [];
    }

    start() {
        fs.mkdirSync(path.dirname(this.socketPath), { recursive: true });
        this.listener = net.createServer((socket) => this.serve(socket));
        return new Promise((resolve, reject) => {
            this.listener.once('error', reject);
            this.listener.listen(this.socketPath, () => {
                this.listener.off('error', reject);
                resolve();
            });
        });
    }

    // Quits as Pelno does: stops listening, then drops every connection.
    async quit() {
        const listener = this.listener;
        this.listener = null;
        if (!listener) return;
        const closed = new Promise((resolve) => listener.close(() => resolve()));
        await Promise.all(this.connections.map(({ server }) => server.close().catch(() => {})));
        for (const { socket } of this.connections) socket.destroy();
        await closed;
        fs.rmSync(this.socketPath, { force: true });
    }

    // Resolves with the `count`th connection once it has been accepted.
    connection(count) {
        if (this.connections.length >= count) return Promise.resolve(this.connections[count - 1]);
        return new Promise((resolve) => this.waiters.push({ count, resolve }));
    }

    async serve(socket) {
        const server = new McpServer({ name: 'pelno-sdk', version: '1.0.0' }, { capabilities: { tools: {} } });
        server.registerTool('ask_name', { description: 'Asks the user for a name and returns it.' }, async () => {
            // Throws unless this connection's client declared elicitation;
            // McpServer turns that into a tool error with the message.
            const answer = await server.server.elicitInput(
                {
                    mode: 'form',
                    message: 'Which name should Pelno use?',
                    requestedSchema: { type: 'object', properties: { name: { type: 'string' } }, required: ['name'] },
                },
                { timeout: STEP_MS },
            );
            const text = answer.action === 'accept' ? answer.content.name : `declined (${answer.action})`;
            return { content: [{ type: 'text', text }] };
        });
        socket.on('error', () => {}); // a helper that is killed resets its connection
        await server.connect(new SocketTransport(socket));
        this.connections.push({ socket, server });
        this.waiters = this.waiters.filter((waiter) => {
            if (this.connections.length < waiter.count) return true;
            waiter.resolve(this.connections[waiter.count - 1]);
            return false;
        });
    }
}

before(checkBinaries);

test('Pelno asks the user through the assistant on connections made after the session began', { timeout: TEST_MS }, async (t) => {
    const sandbox = makeSandbox(false);
    const pelno = new SdkPelno(path.join(sandbox.env.XDG_DATA_HOME, 'Pelno/ai.sock'));
    t.after(async () => {
        await pelno.quit();
        await cleanUp(sandbox);
    });

    // The assistant answers every form with the same name, and keeps what
    // it was asked. A response to an id it never used (the helper's own
    // initialize, were it copied) is reported by the SDK through onerror.
    const client = new Client(CLIENT_INFO, { capabilities: { elicitation: { form: {} } } });
    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        return { action: 'accept', content: ANSWER };
    });
    const errors = [];
    client.onerror = (error) => errors.push(error);
    let announced;
    const toolsChanged = new Promise((resolve) => {
        announced = resolve;
    });
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => announced());

    // 1. The session starts with Pelno closed: the helper answers
    // initialize and lists its one tool itself.
    const session = await connect(sandbox, client);
    assert.equal(client.getServerVersion()?.name, 'pelno', 'initialize was not answered by the helper');
    const offline = await step('offline tools/list', STEP_MS, client.listTools(undefined, { timeout: STEP_MS }));
    assert.deepEqual(
        offline.tools.map((tool) => tool.name),
        ['pelno_status'],
    );

    // Asks through the tool and checks what Pelno's server on `connection`
    // knows of the assistant there.
    const askThrough = async (label, connection) => {
        const result = await step(
            `${label}: ask_name`,
            STEP_MS,
            client.callTool({ name: 'ask_name', arguments: {} }, undefined, { timeout: STEP_MS }),
        );
        assert.notEqual(result.isError, true, `${label}: the tool could not ask: ${textOf(result)}`);
        assert.equal(textOf(result), ANSWER.name);
        assert.deepEqual(connection.server.server.getClientVersion(), CLIENT_INFO, `${label}: Pelno does not know the assistant`);
        assert.deepEqual(connection.server.server.getClientCapabilities()?.elicitation, { form: {} });
    };

    // 2. Pelno starts: the helper finds it in the background and tells the
    // assistant that the tools changed.
    await step('Pelno listens', STEP_MS, pelno.start());
    await step('the helper announces Pelno', STEP_MS, toolsChanged);
    const first = await step('the first connection', STEP_MS, pelno.connection(1));
    const listed = await step('tools/list', STEP_MS, client.listTools(undefined, { timeout: STEP_MS }));
    assert.deepEqual(
        listed.tools.map((tool) => tool.name),
        ['ask_name'],
    );
    await askThrough('found in the background', first);

    // 3. Pelno restarts mid-session: the helper connects again by itself.
    await step('Pelno quits', STEP_MS, pelno.quit());
    await step('Pelno listens again', STEP_MS, pelno.start());
    const second = await step('the helper connects again', STEP_MS, pelno.connection(2));
    await askThrough('after the restart', second);

    assert.deepEqual(asked, ['Which name should Pelno use?', 'Which name should Pelno use?']);
    assert.deepEqual(errors, [], 'the assistant got a line it could not place');
    await closeAndCheckExit(session);
});
