'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  $('page-url').textContent = location.href;

  const controls = [];
  // Each control calls one native command and shows its reply.
  function addControl(label, run) {
    const button = document.createElement('button');
    button.textContent = label;
    button.addEventListener('click', async () => {
      const reply = await run();
      $('reply').textContent = label + ' → ' + JSON.stringify(reply, null, 2);
    });
    $('buttons').appendChild(button);
    controls.push(button);
  }

  function bridgeReady() {
    return !!(window.VXN_NATIVE && window.VXN_NATIVE.__vxn_injected);
  }

  function showBridgeState() {
    const state = $('bridge-state');
    const ready = bridgeReady();
    state.textContent = ready ? '已连接（版本 ' + window.VXN_NATIVE.version + '）' : '未连接';
    state.classList.toggle('connected', ready);
  }

  function post(cmd, payload) {
    // "scroll" has no VXN_NATIVE method: the page posts it itself and the
    // reply comes back through the same resolver.
    return new Promise((resolve) => {
      const id = 'demo-' + Date.now() + '-' + Math.random().toString(36).slice(2);
      const previous = window.__VXN_NATIVE_RESOLVE;
      window.__VXN_NATIVE_RESOLVE = (r) => {
        if (r && r.id === id) {
          window.__VXN_NATIVE_RESOLVE = previous;
          resolve({ ok: !!r.ok, message: r.message || '', text: r.text || '' });
          return;
        }
        previous && previous(r);
      };
      window.webkit.messageHandlers.vxn.postMessage({ id: id, cmd: cmd, payload: payload });
    });
  }

  // A small picture drawn on a canvas, as a PNG data URL.
  function drawPicture() {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 180;
    const c = canvas.getContext('2d');
    const gradient = c.createLinearGradient(0, 0, 320, 180);
    gradient.addColorStop(0, '#0f3d3a');
    gradient.addColorStop(1, '#F4F1EA');
    c.fillStyle = gradient;
    c.fillRect(0, 0, 320, 180);
    c.fillStyle = '#fff';
    c.font = '28px sans-serif';
    c.fillText('QireloAI ' + new Date().toLocaleTimeString('zh-CN'), 20, 100);
    return canvas.toDataURL('image/png');
  }

  let scrollOn = true;
  function addControls() {
    if (controls.length || !bridgeReady()) {
      return;
    }
    const native = window.VXN_NATIVE;
    addControl('语音是否可用', () => native.speechAvailable());
    addControl('发送通知', () => native.notify({ title: 'QireloAI', body: '这是一条来自示例页面的通知。' }));
    addControl('5 秒后通知', () => native.notify({ title: 'QireloAI', body: '5 秒已到。', afterSeconds: 5 }));
    addControl('分享', () => native.share({ text: 'QireloAI · AI 智能体', url: 'https://example.com/' }));
    addControl('在浏览器打开链接', () => native.openURL('https://example.com/'));
    addControl('保存一张图片', () => native.saveImage(drawPicture(), ''));
    addControl('切换滚动条', () => { scrollOn = !scrollOn; return post('scroll', { enabled: scrollOn }); });
  }

  function refresh() {
    showBridgeState();
    addControls();
  }

  // Dictation: the native side calls these two with the whole text so far.
  const transcript = $('transcript');
  let dictating = false;
  window.__VXN_SPEECH_PARTIAL = (text) => {
    transcript.classList.remove('final');
    transcript.textContent = text;
  };
  window.__VXN_SPEECH_FINAL = (text) => {
    transcript.classList.add('final');
    transcript.textContent = text;
    dictating = false;
    $('dictate').textContent = '开始听写';
  };
  $('dictate').addEventListener('click', async () => {
    if (!bridgeReady()) {
      return;
    }
    if (!dictating) {
      const reply = await window.VXN_NATIVE.speechStart();
      dictating = reply.ok;
      $('dictate').textContent = reply.ok ? '停止听写' : '开始听写';
      transcript.classList.remove('final');
      transcript.textContent = reply.ok ? '正在听…' : reply.message;
      return;
    }
    const reply = await window.VXN_NATIVE.speechStop();
    dictating = false;
    $('dictate').textContent = '开始听写';
    transcript.classList.add('final');
    transcript.textContent = reply.text || '（没有听到内容）';
  });

  window.QIRELO_DEMO = { addControl: addControl };

  // The app sets window.VXN_NATIVE after the page has loaded, whenever its
  // web process gets to it (and again after a reload): the page shows the
  // bridge the moment it is set, once the setting script has finished.
  let bridge = window.VXN_NATIVE;
  Object.defineProperty(window, 'VXN_NATIVE', {
    configurable: true,
    enumerable: true,
    get: () => bridge,
    set: (value) => {
      bridge = value;
      queueMicrotask(refresh);
    },
  });
  refresh();
})();
