// End-to-end test of PelnoMCP driven by the official MCP TypeScript SDK
// client, the way an AI assistant would drive it. The helper runs from a
// throw-away application bundle whose "application" is pelno-sim (see
// sandbox.mjs).
//
// Run with: PELNO_BIN=/abs/PelnoMCP PELNO_SIM=/abs/pelno-sim node --test sdk_e2e.test.mjs
// (run.sh beside this file does that after `npm ci`).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { step, textOf } from './common.mjs';
import { STEP_MS, TEST_MS, checkBinaries, cleanUp, closeAndCheckExit, connect, makeSandbox, noteSimPid } from './sandbox.mjs';

const OFF_TEXT = "Pelno's AI connection is off or Pelno isn't running.";
const GONE_TEXT = 'Pelno quit, was updated, or refused the connection before answering.';

before(checkBinaries);

test('with the preference on, the helper launches the app and bridges a whole session', { timeout: TEST_MS }, async (t) => {
    const sandbox = makeSandbox(true);
    t.after(() => cleanUp(sandbox));

    // 1. The helper launches the app at start-up, so initialize is answered by it.
    const { client } = await connect(sandbox);
    noteSimPid(sandbox);
    assert.equal(client.getServerVersion()?.name, 'pelno-sim', 'initialize was not answered by the launched app');

    // 2. The app's tools come through.
    const listed = await step('tools/list', STEP_MS, client.listTools(undefined, { timeout: STEP_MS }));
    const names = listed.tools.map((tool) => tool.name);
    for (const name of ['echo', 'sleep', 'quit']) assert.ok(names.includes(name), `tool ${name} missing: ${names}`);

    // 3. Non-ASCII text and an escaped line feed survive the round trip exactly.
    const text = 'héllo\nworld';
    const echoed = await step(
        'echo',
        STEP_MS,
        client.callTool({ name: 'echo', arguments: { text } }, undefined, { timeout: STEP_MS }),
    );
    assert.notEqual(echoed.isError, true, `echo failed: ${JSON.stringify(echoed)}`);
    assert.equal(textOf(echoed), text);

    // 4. Two requests in flight at once; the app answers the shorter first,
    // and each answer must reach its own request.
    const order = [];
    const sleep = (ms) =>
        client.callTool({ name: 'sleep', arguments: { ms } }, undefined, { timeout: STEP_MS }).then((result) => {
            order.push(ms);
            return result;
        });
    const [slow, fast] = await step('parallel sleeps', STEP_MS, Promise.all([sleep(300), sleep(50)]));
    assert.equal(textOf(slow), 'slept 300 ms');
    assert.equal(textOf(fast), 'slept 50 ms');
    assert.deepEqual(order, [50, 300], 'the answers did not arrive in the order the app sent them');

    // 5. The app quits without answering: the helper answers for it.
    const started = Date.now();
    const gone = await step(
        'quit (gone reply)',
        5000,
        client.callTool({ name: 'quit', arguments: {} }, undefined, { timeout: 5000 }),
    );
    t.diagnostic(`gone reply after ${Date.now() - started} ms`);
    assert.equal(gone.isError, true, `quit answer is not an error: ${JSON.stringify(gone)}`);
    assert.ok(textOf(gone).startsWith(GONE_TEXT), `unexpected quit answer: ${textOf(gone)}`);

    // 6. The next call may launch the app again; if it cannot be reached the
    // helper answers that the connection is off. Either way, within 15 s.
    const askedAgain = Date.now();
    const afterQuit = await step(
        'echo after quit',
        15000,
        client.callTool({ name: 'echo', arguments: { text: 'again' } }, undefined, { timeout: 15000 }),
    );
    noteSimPid(sandbox);
    t.diagnostic(
        `echo after quit answered in ${Date.now() - askedAgain} ms (${afterQuit.isError ? 'offline' : 'relaunched'})`,
    );
    if (afterQuit.isError) {
        assert.ok(textOf(afterQuit).includes("Pelno's AI connection is off"), `unexpected answer: ${textOf(afterQuit)}`);
    } else {
        assert.equal(textOf(afterQuit), 'again');
    }

    // 7. Closing the client's end makes the helper exit cleanly.
    await closeAndCheckExit(sandbox.session);
});

test('with the preference absent, the helper stands in as an offline server', { timeout: TEST_MS }, async (t) => {
    const sandbox = makeSandbox(false);
    t.after(() => cleanUp(sandbox));

    const { client } = await connect(sandbox);
    assert.equal(client.getServerVersion()?.name, 'pelno');

    const listed = await step('tools/list', STEP_MS, client.listTools(undefined, { timeout: STEP_MS }));
    assert.deepEqual(
        listed.tools.map((tool) => tool.name),
        ['pelno_status'],
    );

    const status = await step(
        'pelno_status',
        STEP_MS,
        client.callTool({ name: 'pelno_status', arguments: {} }, undefined, { timeout: STEP_MS }),
    );
    assert.equal(status.isError, true, `pelno_status is not an error: ${JSON.stringify(status)}`);
    assert.ok(textOf(status).startsWith(OFF_TEXT), `unexpected pelno_status answer: ${textOf(status)}`);

    // Lists the offline server does not declare are still asked for by
    // some assistants; the SDK rejects a result that lacks the list, with a
    // schema error the test runner would print empty, hence the message.
    const list = (label, request) =>
        step(label, STEP_MS, request).catch((error) => {
            throw new Error(`${label}: ${error.message}`);
        });
    assert.deepEqual(await list('prompts/list', client.listPrompts(undefined, { timeout: STEP_MS })), { prompts: [] });
    assert.deepEqual(await list('resources/list', client.listResources(undefined, { timeout: STEP_MS })), {
        resources: [],
    });
    assert.deepEqual(
        await list('resources/templates/list', client.listResourceTemplates(undefined, { timeout: STEP_MS })),
        { resourceTemplates: [] },
    );

    // Nothing may have been launched without the preference.
    assert.ok(!fs.existsSync(sandbox.pidFile), 'the app was launched although the preference is absent');

    await closeAndCheckExit(sandbox.session);
});
