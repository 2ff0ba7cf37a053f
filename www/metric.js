// Sends the metric of the page's form with fetch and shows the reply, which is one of three
// kinds: stored (HTTP 200 and the JSON {"status":"success"}); refused, not to be sent again
// (HTTP 200 and an XML document whose <error> element holds the reason); not stored, to be
// sent again after the seconds of its Retry-After header (HTTP 503 and the XML document).
'use strict';

const reply = document.getElementById('reply');
reply.textContent = 'nothing sent yet';

document.getElementById('form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const token = document.getElementById('token').value.trim();
  const body = document.getElementById('metric').value;
  reply.textContent = 'sending...';
  try {
    const response = await fetch('/metric', {
      method: 'POST',
      // keepalive lets the request outlive the page, as a metric sent on leaving it must.
      keepalive: true,
      headers: {'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json'},
      body: body,
    });
    const text = await response.text();
    const type = response.headers.get('Content-Type') || '';
    const error = type.startsWith('text/xml')
      ? new DOMParser().parseFromString(text, 'text/xml').querySelector('error')
      : null;
    const reason = error ? error.textContent : text;
    let verdict;
    if (response.ok && type.startsWith('application/json')) {
      verdict = 'stored';
    } else if (response.status === 503) {
      const wait = response.headers.get('Retry-After') || '10';
      verdict = 'not stored, send it again in ' + wait + ' s: ' + reason;
    } else if (response.ok && error) {
      verdict = 'refused, do not send it again: ' + reason;
    } else {
      verdict = 'not stored (HTTP ' + response.status + '), send it again later';
    }
    reply.textContent = 'HTTP ' + response.status + ', ' + verdict + '\n\n' + text;
  } catch (e) {
    reply.textContent = 'the request failed: ' + e;
  }
});
