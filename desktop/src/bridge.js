// The page's side of the desktop bridge, injected before any page script: the marker by which
// the front end knows it runs in the desktop shell, the command call, and links that belong in
// the system browser.
//
// A command's arguments travel as JSON text. A function among them is a callback channel: it
// travels as {"__channel": id}, the shell sends its events to __QUILLSTEP_CHANNEL__ numbered from
// 0, and they are handed to the function in that order. The shell's answer is {"ok": value} or
// {"err": text} with the number of events it sent on each channel; the call settles only once
// every one of them was handed over, so no event comes after the call's end. Anything else that
// JSON cannot carry faithfully refuses the call at once.
(function () {
  if (window.__QUILLSTEP_DESKTOP__) return;
  var post = window.webkit.messageHandlers.quillstep;
  var channels = new Map();
  var nextChannel = 1;

  function refusal(command, path, what) {
    return 'invalid args `' + (path || 'args') + '` for command `' + command + '`: cannot carry ' + what;
  }

  // The JSON form of one argument value; throws the refusal text.
  function carry(value, command, path, stack, made) {
    if (value === null || typeof value === 'string' || typeof value === 'boolean') return value;
    if (typeof value === 'number') {
      if (!isFinite(value)) throw refusal(command, path, 'a number that is not finite');
      return value;
    }
    if (typeof value === 'function') {
      var id = nextChannel++;
      channels.set(id, { fn: value, next: 0, pending: new Map(), expected: null, done: null });
      made.push(id);
      return { __channel: id };
    }
    if (typeof value !== 'object') throw refusal(command, path, 'a value of type ' + typeof value);
    if (stack.indexOf(value) >= 0) throw refusal(command, path, 'a value that contains itself');
    stack.push(value);
    var out;
    if (Array.isArray(value)) {
      out = [];
      for (var i = 0; i < value.length; i++) {
        if (value[i] === undefined) throw refusal(command, path + '[' + i + ']', 'undefined');
        out.push(carry(value[i], command, path + '[' + i + ']', stack, made));
      }
    } else {
      var proto = Object.getPrototypeOf(value);
      if (proto !== Object.prototype && proto !== null) {
        var kind = value.constructor && value.constructor.name ? value.constructor.name : 'object';
        throw refusal(command, path, 'a ' + kind);
      }
      out = {};
      Object.keys(value).forEach(function (key) {
        // An undefined member is an absent one, as in JSON.
        if (value[key] === undefined) return;
        out[key] = carry(value[key], command, path ? path + '.' + key : key, stack, made);
      });
    }
    stack.pop();
    return out;
  }

  function release(made) {
    made.forEach(function (id) { channels.delete(id); });
  }

  function settleWhenDelivered(made, finish) {
    var waiting = made.filter(function (id) {
      var c = channels.get(id);
      return c && c.next < c.expected;
    });
    if (waiting.length === 0) {
      release(made);
      finish();
      return;
    }
    var left = waiting.length;
    waiting.forEach(function (id) {
      channels.get(id).done = function () {
        if (--left === 0) {
          release(made);
          finish();
        }
      };
    });
  }

  function deliver(id, index, event) {
    var c = channels.get(id);
    if (!c || typeof index !== 'number' || index < c.next) return;
    c.pending.set(index, event);
    while (c.pending.has(c.next)) {
      var e = c.pending.get(c.next);
      c.pending.delete(c.next);
      c.next++;
      try {
        c.fn(e);
      } catch (err) {
        console.error(err);
      }
    }
    if (c.done && c.expected !== null && c.next >= c.expected) {
      var done = c.done;
      c.done = null;
      done();
    }
  }

  function invoke(command, args) {
    command = String(command);
    if (command === 'external_file_read') {
      return fetch('quillstep://app/__desktop/external-file/' + encodeURIComponent(String(args && args.id)))
        .then(function (r) {
          if (r.ok) return r.arrayBuffer();
          return r.text().then(function (t) { throw t; });
        }, function () { throw 'file_unavailable'; });
    }
    var made = [];
    var message;
    try {
      if (args === undefined) args = {};
      if (args === null || typeof args !== 'object' || Array.isArray(args))
        throw refusal(command, '', 'arguments that are not an object');
      message = JSON.stringify({ cmd: command, args: carry(args, command, '', [], made) });
    } catch (text) {
      release(made);
      return Promise.reject(typeof text === 'string' ? text : String(text));
    }
    return new Promise(function (resolve, reject) {
      var sent;
      try {
        sent = post.postMessage(message);
      } catch (e) {
        sent = Promise.reject(e);
      }
      Promise.resolve(sent).then(function (answer) {
        var counts = (answer && answer.events) || {};
        made.forEach(function (id) {
          var c = channels.get(id);
          if (c) c.expected = Number(counts[String(id)] || 0);
        });
        settleWhenDelivered(made, function () {
          if (answer && typeof answer === 'object' && 'err' in answer) reject(String(answer.err));
          else resolve(answer && typeof answer === 'object' ? answer.ok : answer);
        });
      }, function (e) {
        release(made);
        reject(e && e.message !== undefined ? e.message : String(e));
      });
    });
  }

  Object.defineProperty(window, '__QUILLSTEP_CHANNEL__', {
    value: deliver, writable: false, configurable: false
  });
  Object.defineProperty(window, '__QUILLSTEP_DESKTOP__', {
    value: Object.freeze({ version: '@QUILL_APP_VERSION@', invoke: invoke }), writable: false, configurable: false
  });
  window.desktop_invoke = invoke;
  document.addEventListener('click', function (ev) {
    if (ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.altKey) return;
    var a = ev.target && ev.target.closest ? ev.target.closest('a[href]') : null;
    if (!a) return;
    var url;
    try { url = new URL(a.href, document.baseURI); } catch (e) { return; }
    if (!/^(https?|mailto|tel):$/.test(url.protocol)) return;
    if (a.target !== '_blank' && !ev.ctrlKey && !ev.shiftKey) return;
    ev.preventDefault();
    if (url.protocol === 'http:' || url.protocol === 'https:')
      invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
