// What the end-to-end tests with the official MCP SDK clients (v1 in this
// folder, v2 in ../e2e-v2) share: deadlines on every step, the plist files
// of the throw-away bundle, and the text of a tool result. Plain Node, with
// no package of its own, so that each test keeps its own pinned SDK.
import assert from 'node:assert/strict';

// Rejects with a message naming the step when `promise` does not settle in time.
export async function step(label, ms, promise) {
    let timer;
    const deadline = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${label}: no answer within ${ms} ms`)), ms);
    });
    try {
        return await Promise.race([promise, deadline]);
    } finally {
        clearTimeout(timer);
    }
}

// An Info.plist or preference file holding the dictionary entries `body`.
export function plist(body) {
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n' +
        '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
        `<plist version="1.0">\n<dict>\n${body}</dict>\n</plist>\n`
    );
}

// The text of a tool result's first content item, which must be text.
export function textOf(result) {
    assert.ok(Array.isArray(result.content) && result.content.length > 0, `no content: ${JSON.stringify(result)}`);
    assert.equal(result.content[0].type, 'text', `not text: ${JSON.stringify(result)}`);
    return result.content[0].text;
}
