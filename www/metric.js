// Sends the metric of the page's form with fetch and shows the reply. The plug-in answers
// HTTP 200 also when it refuses a request: success is the JSON {"status":"success"}, a
// refusal an XML document whose <error> element holds the reason.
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
    let verdict;
    if (response.ok && type.startsWith('application/json')) {
      verdict = 'accepted';
    } else if (type.startsWith('text/xml')) {
      const error = new DOMParser().parseFromString(text, 'text/xml').querySelector('error');
      verdict = 'refused: ' + (error ? error.textContent : text);
    } else {
      verdict = 'unexpected reply';
    }
    reply.textContent = 'HTTP ' + response.status + ', ' + verdict + '\n\n' + text;
  } catch (e) {
    reply.textContent = 'the request failed: ' + e;
  }
});
