// The page side of the native bridge: window.VXN_NATIVE and the resolver
// native code calls with each reply. Evaluated by the web host after a page
// has finished loading; a second evaluation in the same document changes
// nothing.
(function () {
  if (window.VXN_NATIVE && window.VXN_NATIVE.__vxn_injected) {
    return;
  }

  var pending = {};
  var seq = 0;
  // The host's post as JSON text, where it offers one; the engine's own
  // copy of an object otherwise.
  var postJSON = typeof window.__VXN_POST_JSON === 'function' ? window.__VXN_POST_JSON : null;

  window.__VXN_NATIVE_RESOLVE = function (r) {
    if (!r || pending[r.id] === undefined || pending[r.id] === null) {
      return;
    }
    var resolve = pending[r.id];
    delete pending[r.id];
    resolve({ ok: !!r.ok, message: r.message || '', text: r.text || '' });
  };

  // Without the JSON post: this engine drops a message it cannot copy
  // without a word, and its promise would never settle: such a message
  // throws here instead. Plain
  // objects and arrays are walked (strings are not copied); anything else is
  // tried with a structured clone.
  function assertCopyable(value, depth) {
    var type = typeof value;
    if (type === 'function' || type === 'symbol') {
      throw new Error('The object can not be cloned.');
    }
    if (type !== 'object' || value === null) {
      return;
    }
    var plain = Array.isArray(value) || Object.getPrototypeOf(value) === Object.prototype;
    if (!plain || depth > 32) {
      if (typeof structuredClone === 'function') {
        structuredClone(value);
      }
      return;
    }
    for (var key in value) {
      if (Object.prototype.hasOwnProperty.call(value, key)) {
        assertCopyable(value[key], depth + 1);
      }
    }
  }

  function post(cmd, payload) {
    return new Promise(function (resolve) {
      seq += 1;
      var id = 'c' + seq;
      pending[id] = resolve;
      try {
        var message = { id: id, cmd: cmd, payload: payload || {} };
        if (postJSON) {
          // Written as JSON here: a Proxy goes as what it shows, and what
          // JSON cannot hold (a cycle, a BigInt) throws at once.
          postJSON(message);
        } else {
          if (!window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.vxn) {
            throw new Error('原生桥不可用');
          }
          assertCopyable(message, 0);
          window.webkit.messageHandlers.vxn.postMessage(message);
        }
      } catch (e) {
        delete pending[id];
        resolve({ ok: false, message: '原生桥不可用：' + ((e && e.message) ? e.message : ('' + e)) });
      }
    });
  }

  window.VXN_NATIVE = {
    __vxn_injected: true,
    platform: 'macos',
    version: 1,
    saveImage: function (base64, filename) {
      return post('saveImage', { base64: base64, filename: filename || '' });
    },
    notify: function (opts) {
      opts = opts || {};
      return post('notify', {
        title: opts.title || 'QireloAI提醒',
        body: opts.body || '',
        afterSeconds: typeof opts.afterSeconds === 'number' ? opts.afterSeconds : 0
      });
    },
    share: function (opts) {
      if (typeof opts === 'string') {
        opts = { text: opts };
      }
      opts = opts || {};
      return post('share', { text: opts.text || '', url: opts.url || '', title: opts.title || '' });
    },
    openURL: function (url) {
      return post('openURL', { url: url ? String(url) : '' });
    },
    speechAvailable: function () {
      return post('speechAvailable', {});
    },
    speechStart: function () {
      return post('speechStart', {});
    },
    speechStop: function () {
      return post('speechStop', {});
    }
  };
})();
