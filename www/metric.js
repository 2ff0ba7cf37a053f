// Sends the metric of the page's form with fetch and shows the reply. The status says what
// happened, the XML document whose <error> element holds the reason says why: stored (HTTP 200
// and the JSON {"status":"success"}); refused, not to be sent again (a 4xx status: 400, 401,
// 403, 413, 415, and the XML document); not stored, to be sent again after the seconds of its
// Retry-After header (HTTP 503 and the XML document). A plug-in set to answer refusals with
// HTTP 200 (QEVDRK_REFUSAL_STATUS=200) sends the XML document under a 200, which is a refusal
// too.
//
// Each metric gets an "id" (a fresh UUID) and a "time" (seconds since the epoch) unless it has
// its own, and keeps them until it is stored or refused: a reply that never came, or a 5xx
// that is not the plug-in's 503 (the web server's, a proxy's), leaves it unknown whether the
// metric was stored, and a send of the same metric again carries the same id, so that the
// store keeps it once (see docs/shipping.md).
'use strict';

const reply = document.getElementById('reply');
reply.textContent = 'nothing sent yet';

// The metric text last sent that was neither stored nor refused, and the body sent for it.
let pending = null;

// A random UUID (version 4). crypto.randomUUID needs a secure context; getRandomValues does not.
function uuid() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) +
    '-' + h.slice(20);
}

// `text` (one JSON object, an array of them, or one per line) with an id and a time on each
// object that lacks them; as it is when it is no JSON.
function withIds(text) {
  const now = Math.floor(Date.now() / 1000);
  const mark = (metric) => {
    if (metric && typeof metric === 'object' && !Array.isArray(metric)) {
      if (!('id' in metric)) metric.id = uuid();
      if (!('time' in metric)) metric.time = now;
    }
    return metric;
  };
  try {
    const value = JSON.parse(text);
    return JSON.stringify(Array.isArray(value) ? value.map(mark) : mark(value));
  } catch (e) {
    try {
      const lines = text.split('\n').filter((line) => line.trim() !== '');
      return lines.map((line) => JSON.stringify(mark(JSON.parse(line)))).join('\n');
    } catch (e2) {
      return text;
    }
  }
}

document.getElementById('form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const token = document.getElementById('token').value.trim();
  const text = document.getElementById('metric').value;
  // The same metric again, not yet stored or refused: the same ids.
  const body = pending && pending.text === text ? pending.body : withIds(text);
  pending = {text: text, body: body};
  reply.textContent = 'sending...';
  try {
    const response = await fetch('/metric', {
      method: 'POST',
      // keepalive lets the request outlive the page, as a metric sent on leaving it must.
      keepalive: true,
      headers: {'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json'},
      body: body,
    });
    const replyText = await response.text();
    const type = response.headers.get('Content-Type') || '';
    const error = type.startsWith('text/xml')
      ? new DOMParser().parseFromString(replyText, 'text/xml').querySelector('error')
      : null;
    const reason = error ? error.textContent : replyText;
    let verdict;
    if (response.ok && type.startsWith('application/json')) {
      verdict = 'stored';
      pending = null;
    } else if (response.status === 503 && error) {
      const wait = response.headers.get('Retry-After') || '10';
      verdict = 'not stored, send it again in ' + wait + ' s: ' + reason;
    } else if (error && (response.ok || (response.status >= 400 && response.status < 500))) {
      verdict = 'refused, do not send it again: ' + reason;
      pending = null;
    } else {
      verdict = 'unknown whether it was stored (HTTP ' + response.status + '): send it again ' +
        'later, with the same id';
    }
    reply.textContent = 'HTTP ' + response.status + ', ' + verdict + '\n\n' + body + '\n\n' +
      replyText;
  } catch (e) {
    reply.textContent = 'no reply, unknown whether it was stored: ' + e + '\nSend it again: ' +
      'it keeps its id.';
  }
});
