// The web file manager: lists a device's shares and folders through the gateway's JSON
// API and sends the user's changes back. Every name from the device goes into the page
// as text, never as markup.
'use strict';

(function () {
  const sliceSize = 4 * 1024 * 1024;
  const state = { csrf: '', host: '', path: '' };
  const $ = (id) => document.getElementById(id);

  function showError(text) {
    const box = $('error');
    box.textContent = text;
    box.hidden = !text;
  }

  async function api(method, url, body) {
    const headers = {};
    if (method !== 'GET') headers['X-CSRF-Token'] = state.csrf;
    const response = await fetch(url, { method, headers, body, credentials: 'same-origin' });
    let data = {};
    try { data = await response.json(); } catch (e) { data = {}; }
    if (response.status === 401) { window.location.href = '/'; }
    if (!response.ok) throw new Error(data.error || (response.status + ' ' + response.statusText));
    return data;
  }

  const query = (params) => Object.entries(params)
    .map(([k, v]) => encodeURIComponent(k) + '=' + encodeURIComponent(v)).join('&');
  const joinPath = (folder, name) => folder.replace(/\/+$/, '') + '/' + name;

  function formatSize(bytes) {
    if (bytes === undefined || bytes === null) return '';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let value = Number(bytes);
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
    return (unit === 0 ? value : value.toFixed(1)) + ' ' + units[unit];
  }

  function formatDate(text) {
    if (!text) return '';
    const date = new Date(text);
    return isNaN(date) ? '' : date.toLocaleString();
  }

  function iconFor(entry) {
    const type = entry.isDir ? 'folder' : String(entry.contentType || 'application/octet-stream').replace('/', '-');
    return '/app/mimetypes/24/' + encodeURIComponent(type) + '.png';
  }

  function renderCrumbs() {
    const nav = $('crumbs');
    nav.replaceChildren();
    const parts = state.path.split('/').filter((p) => p);
    let path = '';
    parts.forEach((part, index) => {
      path += '/' + part;
      if (index > 0) {
        const sep = document.createElement('span');
        sep.className = 'sep';
        sep.textContent = '/';
        nav.append(sep);
      }
      const link = document.createElement('a');
      const target = path;
      link.href = '/?item=' + encodeURIComponent(target.slice(1));
      link.textContent = part;
      link.addEventListener('click', (event) => { event.preventDefault(); open(target, true); });
      nav.append(link);
    });
  }

  function actionButton(label, handler) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = label;
    button.addEventListener('click', handler);
    return button;
  }

  function renderEntries(children) {
    const body = $('entries');
    body.replaceChildren();
    const atDevice = state.path.split('/').filter((p) => p).length === 1;
    children.sort((a, b) => (b.isDir - a.isDir) || a.name.localeCompare(b.name));
    for (const entry of children) {
      const row = document.createElement('tr');
      row.dataset.name = entry.name;
      const name = document.createElement('td');
      name.className = 'name';
      const icon = document.createElement('img');
      icon.src = iconFor(entry);
      icon.alt = '';
      const link = document.createElement('a');
      const path = joinPath(state.path, entry.name);
      link.textContent = entry.name;
      if (entry.isDir) {
        link.href = '/?item=' + encodeURIComponent(path.slice(1));
        link.addEventListener('click', (event) => { event.preventDefault(); open(path, true); });
      } else {
        link.href = '/api/file?' + query({ path });
        link.setAttribute('download', entry.name);
      }
      name.append(icon, link);
      const size = document.createElement('td');
      size.className = 'size';
      size.textContent = entry.isDir ? '' : formatSize(entry.size);
      const date = document.createElement('td');
      date.className = 'date';
      date.textContent = formatDate(entry.lastModDate);
      const actions = document.createElement('td');
      actions.className = 'actions';
      if (!atDevice) {
        actions.append(actionButton('Rename', () => rename(entry)), actionButton('Delete', () => remove(entry)));
      }
      row.append(name, size, date, actions);
      body.append(row);
    }
    $('empty').hidden = children.length > 0;
    $('toolbar').hidden = atDevice;
  }

  async function open(path, push) {
    try {
      const listing = await api('GET', '/api/list?' + query({ path }));
      state.path = listing.path;
      if (push) history.pushState({ path: state.path }, '', '/?item=' + encodeURIComponent(state.path.slice(1)));
      renderCrumbs();
      renderEntries(listing.children || []);
      showError('');
    } catch (error) {
      showError(error.message);
    }
  }

  const reload = () => open(state.path, false);

  async function rename(entry) {
    const name = window.prompt('New name for ' + entry.name, entry.name);
    if (!name || name === entry.name) return;
    if (name.includes('/')) { showError('A name cannot hold "/"'); return; }
    try {
      await api('POST', '/api/rename?' + query({ path: joinPath(state.path, entry.name), to: joinPath(state.path, name) }));
      await reload();
    } catch (error) { showError(error.message); }
  }

  async function remove(entry) {
    const question = entry.isDir ? 'Delete the folder "' + entry.name + '" and everything in it?'
      : 'Delete "' + entry.name + '"?';
    if (!window.confirm(question)) return;
    const params = { path: joinPath(state.path, entry.name) };
    if (entry.isDir) params.forced = 'true';
    try {
      await api('POST', '/api/delete?' + query(params));
      await reload();
    } catch (error) { showError(error.message); }
  }

  async function newFolder() {
    const name = window.prompt('Name of the new folder', 'New folder');
    if (!name) return;
    if (name.includes('/')) { showError('A name cannot hold "/"'); return; }
    try {
      await api('POST', '/api/mkdir?' + query({ path: joinPath(state.path, name) }));
      await reload();
    } catch (error) { showError(error.message); }
  }

  // One slice at a time with its offset, so a large file never has to fit anywhere whole.
  function sendSlice(path, file, offset, onProgress) {
    return new Promise((resolve, reject) => {
      const request = new XMLHttpRequest();
      request.open('POST', '/api/upload?' + query({ path, offset }));
      request.setRequestHeader('X-CSRF-Token', state.csrf);
      request.setRequestHeader('Content-Type', 'application/octet-stream');
      request.upload.addEventListener('progress', (event) => onProgress(offset + event.loaded));
      request.addEventListener('load', () => {
        let data = {};
        try { data = JSON.parse(request.responseText); } catch (e) { data = {}; }
        if (request.status === 200) resolve(); else reject(new Error(data.error || request.statusText));
      });
      request.addEventListener('error', () => reject(new Error('Upload of ' + file.name + ' failed')));
      request.send(file.slice(offset, offset + sliceSize));
    });
  }

  async function upload(files) {
    const folder = state.path;
    const total = Array.from(files).reduce((sum, file) => sum + file.size, 0);
    const done = new Map();
    const totalRow = makeProgress('All files', total);
    for (const file of files) {
      const row = makeProgress(file.name, file.size);
      const path = joinPath(folder, file.name);
      const progress = (sent) => {
        row.bar.value = sent;
        done.set(file, sent);
        totalRow.bar.value = Array.from(done.values()).reduce((a, b) => a + b, 0);
      };
      try {
        let offset = 0;
        do {
          await sendSlice(path, file, offset, progress);
          offset += sliceSize;
        } while (offset < file.size);
        progress(file.size);
        row.element.remove();
      } catch (error) {
        row.label.textContent = file.name + ': ' + error.message;
        showError(error.message);
      }
    }
    totalRow.element.remove();
    if (state.path === folder) await reload();
  }

  function makeProgress(name, size) {
    const element = document.createElement('div');
    element.className = 'upload';
    const label = document.createElement('span');
    label.textContent = name;
    const bar = document.createElement('progress');
    bar.max = Math.max(size, 1);
    bar.value = 0;
    element.append(label, bar);
    $('uploads').append(element);
    return { element, label, bar };
  }

  async function start() {
    $('newfolder').addEventListener('click', newFolder);
    $('picker').addEventListener('change', (event) => {
      const files = Array.from(event.target.files);
      event.target.value = '';
      if (files.length) upload(files);
    });
    document.body.addEventListener('dragover', (event) => event.preventDefault());
    document.body.addEventListener('drop', (event) => {
      event.preventDefault();
      if (event.dataTransfer.files.length) upload(Array.from(event.dataTransfer.files));
    });
    window.addEventListener('popstate', (event) => { if (event.state) open(event.state.path, false); });
    try {
      const session = await api('GET', '/api/session');
      state.csrf = session.csrf;
      const item = new URLSearchParams(window.location.search).get('item');
      const device = (session.devices || []).find((d) => d.host);
      if (!item && !device) { showError('No device of this account is online.'); return; }
      const path = item ? '/' + item.replace(/^\/+/, '') : '/' + device.host;
      history.replaceState({ path }, '', window.location.href);
      await open(path, false);
    } catch (error) {
      showError(error.message);
    }
  }

  start();
})();
