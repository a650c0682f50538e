// Shared by every terminal tab of this browser: one output stream (a
// channel of the server) carries the output of all their sessions. A
// browser opens at most six connections to the panel and each open stream
// holds one, so tabs that streamed on their own could take them all.
//
// A tab posts {type:'attach', id} for its session and {type:'detach', id}
// when it is done with it; it gets {type:'channel', id, channel} once the
// stream is open (it then attaches the session on the server), the
// session's events as {type:'event', id, data} and {type:'error', id} when
// the stream fails.
'use strict';

const tabs = new Map();  // session id -> the port of its tab
let source = null;
let channel = '';

function closeSource() {
  if (source) source.close();
  source = null;
  channel = '';
}

function openSource() {
  const es = new EventSource('/api/terminal/channel');
  source = es;
  es.onmessage = (ev) => {
    if (source !== es) return;
    let msg;
    try {
      msg = JSON.parse(ev.data);
    } catch (e) {
      return;
    }
    if (!msg) return;
    if (msg.channel) {
      channel = String(msg.channel);
      for (const [id, port] of tabs) port.postMessage({ type: 'channel', id, channel });
      return;
    }
    const port = tabs.get(msg.id);
    if (!port) return;
    port.postMessage({ type: 'event', id: msg.id, data: ev.data });
    if (msg.exit) tabs.delete(msg.id);
  };
  es.onerror = () => {
    if (source !== es) return;
    // No automatic reconnection: the sessions on it are gone for their tabs.
    closeSource();
    for (const [id, port] of tabs) port.postMessage({ type: 'error', id });
    tabs.clear();
  };
}

function handle(port, msg) {
  if (!msg || !msg.id) return;
  if (msg.type === 'attach') {
    tabs.set(msg.id, port);
    if (!source) openSource();
    else if (channel) port.postMessage({ type: 'channel', id: msg.id, channel });
  } else if (msg.type === 'detach') {
    tabs.delete(msg.id);
    // No terminal tab left: the connection is given back.
    if (tabs.size === 0) closeSource();
  }
}

self.onconnect = (ev) => {
  const port = ev.ports[0];
  port.onmessage = (m) => handle(port, m.data);
  port.start();
};
