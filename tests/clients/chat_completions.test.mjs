// The official openai package against the proxy: plain and streamed chat completions must
// give the same content, tool calls and usage as the completion the bridge returned.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import OpenAI from 'openai';

import {startProxy} from './harness.mjs';

const completion = {
  id: 'chatcmpl-42',
  object: 'chat.completion',
  created: 1700000000,
  model: 'gpt-test',
  system_fingerprint: 'fp_1',
  choices: [{
    index: 0,
    message: {
      role: 'assistant',
      content: 'The answer is 42, ünïcödé included. '.repeat(4),
      tool_calls: [
        {id: 'call_a', type: 'function', function: {name: 'lookup', arguments: '{"query": "' + 'x'.repeat(120) + '"}'}},
        {id: 'call_b', type: 'function', function: {name: 'noop', arguments: '{}'}},
      ],
    },
    finish_reason: 'tool_calls',
  }],
  usage: {prompt_tokens: 11, completion_tokens: 22, total_tokens: 33},
};

const request = {model: 'gpt-test', messages: [{role: 'user', content: 'What is the answer?'}]};

// Joins the deltas of a chunk stream the way an agent does.
async function accumulate(stream) {
  const result = {content: '', toolCalls: [], finishReason: null, usage: undefined, ids: new Set()};
  for await (const chunk of stream) {
    result.ids.add(chunk.id);
    if (chunk.usage) result.usage = chunk.usage;
    for (const choice of chunk.choices) {
      if (choice.delta.content) result.content += choice.delta.content;
      for (const call of choice.delta.tool_calls || []) {
        const slot = (result.toolCalls[call.index] ||= {id: call.id, type: call.type, function: {name: '', arguments: ''}});
        if (call.function?.name) slot.function.name += call.function.name;
        if (call.function?.arguments) slot.function.arguments += call.function.arguments;
      }
      if (choice.finish_reason) result.finishReason = choice.finish_reason;
    }
  }
  return result;
}

describe('chat completions through the proxy', () => {
  let proxy;
  let client;
  before(async () => {
    proxy = await startProxy({generate_completions: {result: completion}});
    client = new OpenAI({baseURL: proxy.baseURL, apiKey: 'not-used', maxRetries: 0});
  });
  after(async () => proxy && proxy.stop());

  test('plain create returns the bridge completion', async () => {
    const result = await client.chat.completions.create(request);
    assert.deepEqual(JSON.parse(JSON.stringify(result)), completion);
  });

  test('stream without include_usage carries content and tool calls', async () => {
    const stream = await client.chat.completions.create({...request, stream: true});
    const result = await accumulate(stream);
    const message = completion.choices[0].message;
    assert.equal(result.content, message.content);
    assert.deepEqual(result.toolCalls, message.tool_calls);
    assert.equal(result.finishReason, 'tool_calls');
    assert.equal(result.usage, undefined);
    assert.deepEqual([...result.ids], [completion.id]);
  });

  test('stream with include_usage adds the usage', async () => {
    const stream = await client.chat.completions.create({...request, stream: true, stream_options: {include_usage: true}});
    const result = await accumulate(stream);
    assert.equal(result.content, completion.choices[0].message.content);
    assert.deepEqual(result.toolCalls, completion.choices[0].message.tool_calls);
    assert.deepEqual(result.usage, completion.usage);
  });

  test('streams issued back to back all succeed', async () => {
    // The SDK pools connections: each answer must make clear that its connection is done.
    for (let i = 0; i < 5; i++) {
      const stream = await client.chat.completions.create({...request, stream: true});
      assert.equal((await accumulate(stream)).content, completion.choices[0].message.content);
    }
  });

  test("the SDK's own stream helper rebuilds the completion", async () => {
    const runner = client.chat.completions.stream({...request, stream_options: {include_usage: true}});
    const final = await runner.finalChatCompletion();
    assert.equal(final.id, completion.id);
    assert.equal(final.choices[0].message.content, completion.choices[0].message.content);
    assert.deepEqual(final.choices[0].message.tool_calls.map(({id, type, function: f}) => ({id, type, function: f})),
      completion.choices[0].message.tool_calls);
    assert.equal(final.choices[0].finish_reason, 'tool_calls');
    assert.deepEqual(final.usage, completion.usage);
  });
});

describe('provider errors through the proxy', () => {
  let proxy;
  before(async () => {
    proxy = await startProxy({
      generate_completions: {result: {__quoril_provider_error__: {status: 429, message: 'Rate limit reached'}}},
    });
  });
  after(async () => proxy && proxy.stop());

  test('a refused call surfaces as the SDK error of that status', async () => {
    const client = new OpenAI({baseURL: proxy.baseURL, apiKey: 'not-used', maxRetries: 0});
    for (const stream of [false, true]) {
      await assert.rejects(client.chat.completions.create({...request, stream}), (error) => {
        assert.ok(error instanceof OpenAI.RateLimitError, String(error));
        assert.equal(error.status, 429);
        assert.match(error.message, /Rate limit reached/);
        return true;
      });
    }
  });
});
