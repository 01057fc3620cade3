#!/usr/bin/env node
// A stand-in for the host-side bridge model service, for tests and for trying the model
// proxy by hand. It watches requests/ below the bridge directory and answers each request
// in responses/, from canned responses or with a completion that echoes the last user
// message. Not part of the shipped program.
//
// Usage: fake-bridge.mjs [--instance NAME] [--responses FILE] [--delay-ms N]
//   --instance   extra path component, as BRIDGE_MODEL_SERVICE_INSTANCE (default: that variable)
//   --responses  JSON file mapping a bridge method to the whole response object for it,
//                e.g. {"generate_completions": {"result": {...}}} or {"call_tool": {"error": "x"}}
//   --delay-ms   wait this long before answering each request (default 0)
import fs from 'node:fs';
import path from 'node:path';

const BASE = '/var/tmp/sandbox-services/bridge_model_service';
const POLL_MS = 20;

function parseArgs(argv) {
  const options = {instance: process.env.BRIDGE_MODEL_SERVICE_INSTANCE || '', responses: null, delayMs: 0};
  for (let i = 0; i < argv.length; i++) {
    const value = argv[i + 1];
    if (argv[i] === '--instance') options.instance = value;
    else if (argv[i] === '--responses') options.responses = JSON.parse(fs.readFileSync(value, 'utf8'));
    else if (argv[i] === '--delay-ms') options.delayMs = Number(value);
    else throw new Error(`unknown argument ${argv[i]}`);
    i++;
  }
  return options;
}

function lastUserText(messages) {
  for (const message of [...(messages || [])].reverse()) {
    if (message.role !== 'user') continue;
    if (typeof message.content === 'string') return message.content;
    if (Array.isArray(message.content)) return message.content.map((part) => part.text || '').join('');
  }
  return '';
}

function echoCompletion(body) {
  const content = `You said: ${lastUserText(body.messages)}`;
  return {
    id: 'chatcmpl-fake',
    object: 'chat.completion',
    created: Math.floor(Date.now() / 1000),
    model: body.model,
    choices: [{index: 0, message: {role: 'assistant', content}, finish_reason: 'stop'}],
    usage: {prompt_tokens: 1, completion_tokens: content.length, total_tokens: content.length + 1},
  };
}

function respond(request, canned) {
  if (canned && request.method in canned) return canned[request.method];
  if (request.method === 'generate_completions') return {result: echoCompletion(request.params.json_data || {})};
  return {error: `fake bridge has no answer for method ${request.method}`};
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  const dir = options.instance ? path.join(BASE, options.instance) : BASE;
  const requests = path.join(dir, 'requests');
  const responses = path.join(dir, 'responses');
  fs.mkdirSync(requests, {recursive: true});
  fs.mkdirSync(responses, {recursive: true});
  const seen = new Set();
  console.log(`fake bridge watching ${requests}`);

  setInterval(() => {
    for (const name of fs.readdirSync(requests)) {
      if (!name.endsWith('.json') || seen.has(name)) continue;
      let request;
      try {
        request = JSON.parse(fs.readFileSync(path.join(requests, name), 'utf8'));
      } catch {
        continue;  // still being written: look again at the next poll
      }
      seen.add(name);
      fs.rmSync(path.join(requests, name), {force: true});
      setTimeout(() => {
        const temporary = path.join(responses, `.${name}.tmp`);
        fs.writeFileSync(temporary, JSON.stringify(respond(request, options.responses)));
        fs.renameSync(temporary, path.join(responses, name));
        seen.delete(name);
      }, options.delayMs);
    }
  }, POLL_MS);
}

process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
main();
