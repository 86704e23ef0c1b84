// Exercises the shim: a call, an event that comes before its call's answer,
// a failing call, an unknown command and, when asked by the query string, a
// file through fileUrl. The outcome goes to #result and to "report".
(async () => {
  const host = window.__CORVANE__;
  const out = {};
  const events = [];
  host.on('test_event', (payload) => events.push(payload));
  out.echo = await host.call('echo', { a: 1, b: 'two' });
  out.answer = await host.call('emit_then_answer', { n: 7 });
  out.eventsAtAnswer = events.slice();
  out.failure = await host.call('fail', {}).then(() => 'resolved', (error) => error);
  out.unknown = await host.call('no_such_command').then(() => 'resolved', (error) => error);
  out.bytes = await host.call('echo_bytes', new TextEncoder().encode('bytes!'));
  out.bytesWithArgs = await host.call('echo_bytes', { tag: 'x' }, new TextEncoder().encode('b+a'));
  const file = new URLSearchParams(location.search).get('file');
  if (file) {
    const response = await fetch(host.fileUrl(file));
    out.file = { status: response.status, text: await response.text() };
  }
  document.getElementById('result').textContent = JSON.stringify(out);
  await host.call('report', out);
})().catch((error) => {
  document.getElementById('result').textContent = 'error: ' + error;
});
