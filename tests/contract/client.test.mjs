// The client's reading of failed replies: ApiError's code and hint from the status and the
// server's text, and messageOf on JSON and plain-text bodies.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {ApiError, messageOf} from '../../clients/js/quovenkhost.js';

const kRestarted =
    'the server was restarted or the page was not opened from the URL it printed; open that URL ' +
    '(while developing, start the server with -keep-token and a fixed -port so that open pages ' +
    'keep working across restarts)';

test('ApiError keeps the server text and reads code and hint from it', () => {
  const cases = [
    // status, the server's text, code, hint
    [401, 'missing or invalid quovenkHost token', 'token', kRestarted],
    [
      403,
      'the cookie alone does not authorise a request opened from outside the application: ' +
          'open it from the application\'s page, or add the access token',
      'token', /page/
    ],
    [403, 'cross-site request rejected', 'cross-site', null],
    [403, 'host not allowed: rebound.example', 'host', /127\.0\.0\.1/],
    [405, 'POST required', 'method', null],
    [400, 'invalid JSON: http: request body too large', 'too-large', null],
    [413, 'Request Entity Too Large', 'too-large', null],
    [400, 'open /nope: no such file or directory', 'ENOENT', null],
    [400, 'open /root/x: permission denied', 'EACCES', null],
    [400, 'mkdir /tmp/f: file exists', 'EEXIST', null],
    [400, 'open /etc/passwd/x: not a directory', 'ENOTDIR', null],
    [400, 'open /tmp: is a directory', 'EISDIR', null],
    [400, 'rename /tmp/a /home/b: invalid cross-device link', 'EXDEV', null],
    [400, 'remove /tmp/d: directory not empty', 'ENOTEMPTY', null],
    [500, 'exec failed: fork/exec /nope: no such file or directory', 'ENOENT', null],
    [404, 'unknown api route: /api/nope', 'not-found', null],
    [416, 'requested range not satisfiable', 'range', null],
    [400, 'path is required', null, null],
    [400, 'path is a directory', null, null],
    [
      500, 'exec failed: standard output over the limit of 64 MiB; the command was stopped', null,
      null
    ],
  ];
  for (const [status, text, code, hint] of cases) {
    const err = new ApiError(status, text);
    assert.ok(err instanceof Error);
    assert.equal(err.name, 'ApiError');
    assert.equal(err.message, text, 'the message is the server text as sent');
    assert.equal(err.status, status);
    assert.equal(err.code, code, text);
    if (hint instanceof RegExp)
      assert.match(err.hint, hint, text);
    else
      assert.equal(err.hint, hint, text);
  }
});

test('messageOf reads the error member of JSON and the text of anything else', async () => {
  const reply = (body, type) => new Response(body, {status: 400, headers: {'Content-Type': type}});
  const cases = [
    [reply('{"error":"path is required"}\n', 'application/json'), 'path is required'],
    [reply('invalid range\n', 'text/plain; charset=utf-8'), 'invalid range'],
    [reply('{"error": 7}', 'application/json'), '{"error": 7}'],
    [reply('not json\n', 'application/json'), 'not json'],
  ];
  for (const [response, message] of cases) assert.equal(await messageOf(response), message);
});
