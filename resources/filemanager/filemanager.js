// The web file manager: lists a device's shares and folders through the gateway's JSON API
// and sends the user's changes back. Every name and text from the device goes into the page
// as text, never as markup: a file name or a readme is the device owner's (or a stranger's,
// through a writable public link) and must not be able to run script here.
'use strict';

(function () {
  // ---------------------------------------------------------------- where the page runs
  // A public link's folder is served under /shared/<token>; its API lives below it and its
  // paths are relative to the linked folder ("" is the folder itself).
  const publicMatch = /^\/shared\/([^/]+)/.exec(window.location.pathname);
  const isPublic = publicMatch !== null;
  const publicBase = isPublic ? '/shared/' + publicMatch[1] : '';
  const apiBase = publicBase + '/api/';
  // The page's own files (icons, theme) are wherever the gateway served this script from.
  const scriptUrl = document.currentScript ? new URL(document.currentScript.src, window.location.href) : null;
  const appBase = scriptUrl ? scriptUrl.pathname.replace(/[^/]*$/, '') : publicBase + '/app/';

  const sliceSize = 4 * 1024 * 1024;
  const thumbQuery = 'getIcon=256';
  // The node scales a picture only when all three keys are there; "width" gives the size.
  const viewerQuery = 'resize=1600&width=1600&height=1600';
  const pictureSuffixes = /\.(jpe?g|png|bmp|gif|webp|svg)$/i;
  const audioSuffixes = /\.(mp3|wav|flac|ogg|m4a|m4b)$/i;

  const state = {
    csrf: '',
    devices: [],
    path: '',
    entries: [],
    writable: !isPublic,
    view: readSetting('kestrom.view', 'list') === 'grid' ? 'grid' : 'list',
    selected: -1,
    loadCount: 0,
  };

  const $ = (id) => document.getElementById(id);

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    if (props) {
      for (const [key, value] of Object.entries(props)) {
        if (value === undefined || value === null || value === false) continue;
        if (key === 'text') node.textContent = value;
        else if (key === 'className') node.className = value;
        else if (key === 'dataset') Object.assign(node.dataset, value);
        else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
        else node.setAttribute(key, value === true ? '' : value);
      }
    }
    for (const child of children) if (child !== null && child !== undefined) node.append(child);
    return node;
  }

  function readSetting(key, fallback) {
    try { return window.localStorage.getItem(key) || fallback; } catch (e) { return fallback; }
  }

  function writeSetting(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* private mode: not kept */ }
  }

  // ---------------------------------------------------------------- talking to the gateway
  const query = (params) => Object.entries(params)
    .map(([k, v]) => encodeURIComponent(k) + '=' + encodeURIComponent(v)).join('&');

  async function api(method, name, params, body) {
    const headers = {};
    if (method !== 'GET' && state.csrf) headers['X-CSRF-Token'] = state.csrf;
    let response;
    try {
      response = await fetch(apiBase + name + (params ? '?' + query(params) : ''),
        { method, headers, body, credentials: 'same-origin' });
    } catch (error) {
      throw new Error('The gateway cannot be reached (' + error.message + ')');
    }
    const text = await response.text();
    let data = null;
    try { data = text ? JSON.parse(text) : {}; } catch (e) { data = null; }
    if (response.status === 401 && !isPublic) {
      window.location.href = '/';
    }
    if (!response.ok) {
      throw new Error((data && data.error) || (response.status + ' ' + response.statusText));
    }
    return data || {};
  }

  // The text a failed picture request carries; an <img> cannot read it.
  async function errorOf(url) {
    try {
      const response = await fetch(url, { credentials: 'same-origin' });
      if (response.ok) return '';
      const text = await response.text();
      try { return JSON.parse(text).error || response.statusText; } catch (e) { return response.status + ' ' + response.statusText; }
    } catch (error) {
      return error.message;
    }
  }

  const fileUrl = (path) => apiBase + 'file?' + query({ path });
  const previewUrl = (path, q) => apiBase + 'preview?' + query({ path, q });

  function iconUrl(type, size) {
    const name = String(type || 'application/octet-stream').replace('/', '-');
    const host = !isPublic && deviceOf(state.path) ? '?' + query({ host: deviceOf(state.path) }) : '';
    return appBase + 'mimetypes/' + size + '/' + encodeURIComponent(name) + '.png' + host;
  }

  // ---------------------------------------------------------------- paths
  const partsOf = (path) => String(path).split('/').filter((p) => p);
  const deviceOf = (path) => (isPublic ? '' : partsOf(path)[0] || '');

  function joinPath(folder, name) {
    if (isPublic) return folder ? folder + '/' + name : name;
    return folder.replace(/\/+$/, '') + '/' + name;
  }

  function parentOf(path) {
    const parts = partsOf(path);
    if (isPublic) return parts.length ? parts.slice(0, -1).join('/') : null;
    return parts.length > 1 ? '/' + parts.slice(0, -1).join('/') : null;
  }

  // The device itself lists its shares; nothing can be made or changed at that level.
  const atDeviceRoot = () => !isPublic && partsOf(state.path).length <= 1;

  function pageUrl(path) {
    if (isPublic) return publicBase + (path ? '?' + query({ path }) : '');
    return '/?' + query({ item: path.replace(/^\/+/, '') });
  }

  // ---------------------------------------------------------------- what an entry is
  const isPicture = (entry) => !entry.isDir
    && (/^image\//.test(entry.contentType || '') || pictureSuffixes.test(entry.name));
  const isAudio = (entry) => !entry.isDir
    && (/^audio\//.test(entry.contentType || '') || audioSuffixes.test(entry.name));

  // A text file is its own readme: its first line is no title for it, only a glimpse of it.
  const isText = (entry) => !entry.isDir && /\.(md|txt)$/i.test(entry.name);
  const plainLine = (text) => String(text).replace(/^\s*#+\s*/, '').trim();

  function labelsOf(entry) {
    const custom = entry.customAttributes || {};
    const customTitle = custom.customtitle && custom.title ? plainLine(custom.title) : '';
    let description = custom.customdescr && custom.description ? String(custom.description) : '';
    let title = customTitle || entry.name;
    if (isText(entry)) {
      title = entry.name;
      description = [customTitle, description].filter((t) => t).join(' — ');
    }
    if (!description && isAudio(entry) && (custom.artist || custom.album)) {
      description = [custom.artist, custom.album].filter((t) => t).join(' · ');
    }
    return { title, description };
  }

  function thumbnailOf(entry, path) {
    const custom = entry.customAttributes || {};
    if (isPicture(entry)) return previewUrl(path, thumbQuery);
    // The crop answers with the type's icon when the tags hold no picture, so it never
    // sends the whole song where a picture was wanted.
    if (custom.cover) return previewUrl(path, 'cover');
    return '';
  }

  function formatSize(bytes) {
    if (bytes === undefined || bytes === null || bytes === '') return '';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let value = Number(bytes);
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
    return (unit === 0 ? value : value.toFixed(1)) + ' ' + units[unit];
  }

  function formatDate(text) {
    if (!text) return '';
    const date = new Date(text);
    if (isNaN(date)) return '';
    return date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  }

  // ---------------------------------------------------------------- errors
  function showError(text) {
    $('errortext').textContent = text || '';
    $('error').hidden = !text;
  }

  // ---------------------------------------------------------------- theme
  // The node turns its colours file into ":root { key: value; }"; the page takes each pair
  // as a custom property. Only plain colour-like values are taken.
  async function applyTheme() {
    const host = !isPublic && deviceOf(state.path) ? '&' + query({ host: deviceOf(state.path) }) : '';
    try {
      const response = await fetch(appBase + 'customtheme/colors?css' + host, { credentials: 'same-origin' });
      if (!response.ok) return;
      const text = await response.text();
      for (const match of text.matchAll(/^\s*([A-Za-z][\w-]*)\s*[:=]\s*([^;\n{}]+?)\s*;?\s*$/gm)) {
        const value = match[2];
        if (value.length <= 64 && /^(#[0-9a-fA-F]{3,8}|[a-z]+|(rgb|rgba|hsl|hsla)\([0-9.,%\s]+\))$/.test(value)) {
          document.documentElement.style.setProperty('--' + match[1], value);
        }
      }
    } catch (error) {
      console.warn('Theme colours not loaded:', error.message);
    }
  }

  // ---------------------------------------------------------------- thumbnails
  // Pictures load when they come into view, a few at a time, so a folder of thousands of
  // photos neither floods the device nor the browser.
  const thumbnails = (() => {
    const queue = [];
    const limit = 3;
    let running = 0;
    const observer = 'IntersectionObserver' in window
      ? new IntersectionObserver((seen) => {
        for (const item of seen) {
          if (item.isIntersecting) { observer.unobserve(item.target); queue.push(item.target); }
        }
        pump();
      }, { rootMargin: '200px' })
      : null;
    function pump() {
      while (running < limit && queue.length) {
        const image = queue.shift();
        if (!image.isConnected) continue;
        running++;
        image.loadThumbnail().then(() => { running--; pump(); });
      }
    }
    return {
      watch(image) {
        if (observer) observer.observe(image); else { queue.push(image); pump(); }
      },
      reset() {
        queue.length = 0;
        if (observer) observer.disconnect();
      },
    };
  })();

  // The entry's type icon at once, its own picture when it is its turn; a failed picture
  // falls back to the icon, a missing icon to the generic one.
  function pictureOf(entry, path, size) {
    const image = el('img', { alt: '', className: 'icon', decoding: 'async' });
    const icon = iconUrl(entry.isDir ? 'folder' : entry.contentType, size);
    const generic = iconUrl(entry.isDir ? 'folder' : 'application/octet-stream', size);
    let stage = 'icon';
    image.addEventListener('error', () => {
      if (stage === 'thumbnail') { stage = 'icon'; image.src = icon; image.classList.remove('thumbnail'); }
      else if (stage === 'icon') { stage = 'generic'; image.src = generic; }
    });
    image.src = icon;
    const thumbnail = thumbnailOf(entry, path);
    if (thumbnail) {
      image.loadThumbnail = () => new Promise((resolve) => {
        stage = 'thumbnail';
        const settle = (loaded) => {
          image.removeEventListener('load', onLoad);
          image.removeEventListener('error', onError);
          if (loaded) image.classList.add('thumbnail');
          resolve();
        };
        const onLoad = () => settle(true);
        const onError = () => settle(false);
        image.addEventListener('load', onLoad);
        image.addEventListener('error', onError);
        image.src = thumbnail;
      });
      thumbnails.watch(image);
    }
    return image;
  }

  // ---------------------------------------------------------------- readme
  // A small Markdown reader that builds DOM nodes itself: every piece of the readme's text
  // ends up in textContent, links only to http(s) and mail addresses, no pictures fetched.
  const markdown = (() => {
    const inlinePattern = new RegExp([
      '(`+)([^`]+?)\\1', // code
      '\\*\\*(.+?)\\*\\*', '(?<!\\w)__(.+?)__(?!\\w)', // strong
      '\\*([^*\\s][^*]*?)\\*', '(?<![\\w])_([^_\\s][^_]*?)_(?![\\w])', // emphasis
      '!\\[([^\\]]*)\\]\\([^)]*\\)', // picture: its text only
      '\\[([^\\]]+)\\]\\(\\s*([^)\\s]+)(?:\\s+"[^"]*")?\\s*\\)', // link
      '<?(https?:\\/\\/[^\\s<>]*[^\\s<>.,;:!?)\\]])>?', // bare address
    ].join('|'), 'g');

    function safeHref(href) {
      return /^(https?:\/\/|mailto:)/i.test(href) ? href : '';
    }

    function link(text, href) {
      const safe = safeHref(href);
      if (!safe) return document.createTextNode(text);
      const a = el('a', { href: safe, rel: 'noopener noreferrer nofollow', target: '_blank' });
      inline(text, a);
      return a;
    }

    function inline(text, parent) {
      let last = 0;
      for (const m of text.matchAll(inlinePattern)) {
        if (m.index > last) parent.append(document.createTextNode(text.slice(last, m.index)));
        last = m.index + m[0].length;
        if (m[2] !== undefined) parent.append(el('code', { text: m[2] }));
        else if (m[3] !== undefined || m[4] !== undefined) inline(m[3] ?? m[4], parent.appendChild(el('strong')));
        else if (m[5] !== undefined || m[6] !== undefined) inline(m[5] ?? m[6], parent.appendChild(el('em')));
        else if (m[7] !== undefined) parent.append(document.createTextNode(m[7]));
        else if (m[8] !== undefined) parent.append(link(m[8], m[9]));
        else if (m[10] !== undefined) parent.append(link(m[10], m[10]));
      }
      if (last < text.length) parent.append(document.createTextNode(text.slice(last)));
      return parent;
    }

    function render(source, container) {
      const lines = String(source).replace(/\r\n?/g, '\n').split('\n');
      let paragraph = [];
      let list = null;
      let quote = null;
      const flush = () => {
        if (paragraph.length) {
          (quote || container).append(inline(paragraph.join(' '), el('p')));
          paragraph = [];
        }
      };
      const endBlocks = () => { flush(); list = null; quote = null; };
      for (let i = 0; i < lines.length; i++) {
        const line = lines[i];
        const next = lines[i + 1] || '';
        let m;
        if (/^\s*(```|~~~)/.test(line)) {
          endBlocks();
          const fence = line.trim().slice(0, 3);
          const code = [];
          for (i++; i < lines.length && !lines[i].trim().startsWith(fence); i++) code.push(lines[i]);
          container.append(el('pre', null, el('code', { text: code.join('\n') })));
        } else if (!line.trim()) {
          endBlocks();
        } else if ((m = /^(#{1,6})\s+(.*?)\s*#*\s*$/.exec(line))) {
          endBlocks();
          container.append(inline(m[2], el('h' + Math.min(6, m[1].length + 1))));
        } else if (!list && !quote && paragraph.length === 0 && /^\s*(=+|-+)\s*$/.test(next) && line.trim()) {
          endBlocks();
          container.append(inline(line.trim(), el(next.trim()[0] === '=' ? 'h2' : 'h3')));
          i++;
        } else if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) {
          endBlocks();
          container.append(el('hr'));
        } else if ((m = /^\s*>\s?(.*)$/.exec(line))) {
          if (!quote) { endBlocks(); quote = container.appendChild(el('blockquote')); }
          if (m[1].trim()) paragraph.push(m[1].trim()); else flush();
        } else if ((m = /^\s*([-*+]|\d{1,9}[.)])\s+(.*)$/.exec(line))) {
          flush();
          quote = null;
          const tag = /\d/.test(m[1]) ? 'ol' : 'ul';
          if (!list || list.tagName.toLowerCase() !== tag) list = container.appendChild(el(tag));
          list.append(inline(m[2], el('li')));
        } else if (list && /^\s{2,}\S/.test(line)) {
          const item = list.lastElementChild;
          item.append(document.createTextNode(' '));
          inline(line.trim(), item);
        } else {
          if (list) list = null;
          paragraph.push(line.trim());
        }
      }
      endBlocks();
      return container;
    }

    return { render };
  })();

  async function showReadme(entries, folder, loadCount) {
    const box = $('readme');
    box.replaceChildren();
    box.hidden = true;
    const readme = entries.find((entry) => !entry.isDir && entry.name === 'Readme.md');
    if (!readme) return;
    try {
      const response = await fetch(fileUrl(joinPath(folder, readme.name)), { credentials: 'same-origin' });
      if (!response.ok) throw new Error(await errorOf(fileUrl(joinPath(folder, readme.name))));
      const text = await response.text();
      if (loadCount !== state.loadCount) return;
      box.append(el('h2', { className: 'readmetitle', text: readme.name }));
      markdown.render(text.slice(0, 256 * 1024), box.appendChild(el('div', { className: 'markdown' })));
      box.hidden = false;
    } catch (error) {
      if (loadCount === state.loadCount) showError(error.message);
    }
  }

  // ---------------------------------------------------------------- the listing
  function renderCrumbs() {
    const nav = $('crumbs');
    nav.replaceChildren();
    const parts = partsOf(state.path);
    const crumbs = [];
    if (isPublic) {
      crumbs.push({ label: state.publicName || 'Shared folder', path: '' });
      parts.forEach((part, index) => crumbs.push({ label: part, path: parts.slice(0, index + 1).join('/') }));
    } else {
      parts.forEach((part, index) => {
        crumbs.push({ label: part, path: '/' + parts.slice(0, index + 1).join('/') });
      });
    }
    crumbs.forEach((crumb, index) => {
      if (index > 0) nav.append(el('span', { className: 'sep', 'aria-hidden': 'true', text: '›' }));
      const last = index === crumbs.length - 1;
      const link = el('a', { href: pageUrl(crumb.path), text: crumb.label, 'aria-current': last ? 'page' : null });
      link.addEventListener('click', (event) => { event.preventDefault(); open(crumb.path, true); });
      nav.append(link);
    });
  }

  function nameLink(entry, path, label) {
    const link = el('a', { className: 'open', tabindex: '-1', text: label });
    if (entry.isDir) {
      link.href = pageUrl(path);
    } else if (isPicture(entry)) {
      link.href = fileUrl(path);
    } else {
      link.href = fileUrl(path);
      link.setAttribute('download', entry.name);
    }
    link.addEventListener('click', (event) => {
      if (event.ctrlKey || event.metaKey || event.shiftKey || event.button !== 0) return;
      if (entry.isDir || isPicture(entry)) { event.preventDefault(); activate(entry); }
    });
    return link;
  }

  function menuButton(entry) {
    return el('button', {
      type: 'button', className: 'more', tabindex: '-1', 'aria-haspopup': 'menu',
      'aria-label': 'Actions for ' + entry.name, text: '⋯',
      onclick: (event) => { event.stopPropagation(); openMenu(entry, event.currentTarget); },
    });
  }

  function renderList() {
    const body = $('entries');
    body.replaceChildren();
    state.entries.forEach((entry, index) => {
      const path = joinPath(state.path, entry.name);
      const { title, description } = labelsOf(entry);
      const label = el('span', { className: 'labels' }, nameLink(entry, path, title));
      if (title !== entry.name) label.append(el('span', { className: 'filename', text: entry.name }));
      if (description) label.append(el('span', { className: 'description', text: description }));
      const meta = [entry.isDir ? '' : formatSize(entry.size), formatDate(entry.lastModDate)].filter((t) => t).join(' · ');
      label.append(el('span', { className: 'meta', text: meta }));
      if (entry.link) label.append(el('span', { className: 'badge', text: 'Shared', title: 'Has a public link' }));
      const row = el('tr', { className: 'item', tabindex: '-1', dataset: { name: entry.name, index: String(index) } },
        el('td', { className: 'name' }, pictureOf(entry, path, 64), label),
        el('td', { className: 'size', text: entry.isDir ? '' : formatSize(entry.size) }),
        el('td', { className: 'date', text: formatDate(entry.lastModDate) }),
        el('td', { className: 'actions' }, menuButton(entry)));
      body.append(row);
    });
  }

  function renderGrid() {
    const grid = $('grid');
    grid.replaceChildren();
    state.entries.forEach((entry, index) => {
      const path = joinPath(state.path, entry.name);
      const { title, description } = labelsOf(entry);
      const card = el('li', { className: 'item card', tabindex: '-1', dataset: { name: entry.name, index: String(index) } },
        el('div', { className: 'picture' }, pictureOf(entry, path, 128)),
        el('div', { className: 'caption' }, nameLink(entry, path, title),
          description ? el('span', { className: 'description', text: description }) : null),
        menuButton(entry));
      if (entry.link) card.append(el('span', { className: 'badge', text: 'Shared' }));
      grid.append(card);
    });
  }

  function render() {
    thumbnails.reset();
    closeMenu();
    $('listing').hidden = state.view !== 'list';
    $('grid').hidden = state.view !== 'grid';
    if (state.view === 'list') { $('grid').replaceChildren(); renderList(); }
    else { $('entries').replaceChildren(); renderGrid(); }
    $('listview').setAttribute('aria-pressed', String(state.view === 'list'));
    $('gridview').setAttribute('aria-pressed', String(state.view === 'grid'));
    $('empty').hidden = state.entries.length > 0;
    $('toolbar').hidden = atDeviceRoot() || !state.writable;
    $('newfolder').hidden = isPublic;
    $('sharefolder').hidden = isPublic || atDeviceRoot();
    select(Math.min(Math.max(state.selected, 0), state.entries.length - 1), false);
  }

  function sortEntries(children) {
    const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
    return children.sort((a, b) => (Number(Boolean(b.isDir)) - Number(Boolean(a.isDir))) || collator.compare(a.name, b.name));
  }

  async function open(path, push, keepSelection) {
    const loadCount = ++state.loadCount;
    const previous = state.path;
    $('loading').hidden = false;
    try {
      const listing = await api('GET', 'list', { path });
      if (loadCount !== state.loadCount) return;
      const selectedName = keepSelection && state.entries[state.selected] ? state.entries[state.selected].name : null;
      state.path = isPublic ? path : (listing.path || path);
      state.entries = sortEntries(listing.children || []);
      const item = listing.item || {};
      state.folderLink = item.publicUrl || item.link || '';
      state.folderLinkData = item.linkData || {};
      if (isPublic) {
        state.writable = Boolean(listing.writable || (item.linkData && item.linkData.writable));
        state.publicName = listing.name || '';
      }
      // Coming back up selects the folder one came from.
      let selected = selectedName ? state.entries.findIndex((e) => e.name === selectedName) : -1;
      if (selected < 0 && previous && previous !== state.path && partsOf(previous).length > partsOf(state.path).length) {
        const from = partsOf(previous)[partsOf(state.path).length];
        selected = state.entries.findIndex((e) => e.name === from);
      }
      state.selected = Math.max(selected, 0);
      if (push) history.pushState({ path: state.path }, '', pageUrl(state.path));
      const here = isPublic ? state.publicName : partsOf(state.path).slice(-1)[0];
      document.title = (here ? here + ' — ' : '') + 'Kestrom';
      renderCrumbs();
      renderDevices();
      render();
      showError('');
      showReadme(state.entries, state.path, loadCount);
      if (!keepSelection || document.activeElement === document.body) focusSelected();
    } catch (error) {
      if (loadCount === state.loadCount) showError(error.message);
    } finally {
      if (loadCount === state.loadCount) $('loading').hidden = true;
    }
  }

  const reload = () => open(state.path, false, true);

  // ---------------------------------------------------------------- devices
  function renderDevices() {
    if (isPublic) return;
    const box = $('devicebox');
    const select = $('device');
    box.hidden = state.devices.length === 0;
    const current = deviceOf(state.path);
    select.replaceChildren();
    for (const device of state.devices) {
      // The host is what the paths show; a name of its own is added when it says more.
      const named = device.name && device.name !== device.host && device.name !== state.user;
      const label = device.host + (named ? ' (' + device.name + ')' : '') + (device.online ? '' : ' — offline');
      select.append(el('option', {
        value: device.host, text: label, disabled: !device.online && device.host !== current,
        className: device.online ? null : 'offline', selected: device.host === current,
      }));
    }
    const active = state.devices.find((d) => d.host === current);
    box.classList.toggle('offline', Boolean(active && !active.online));
  }

  // ---------------------------------------------------------------- selection and keys
  function items() {
    return Array.from(document.querySelectorAll(state.view === 'list' ? '#entries .item' : '#grid .item'));
  }

  function select(index, focus) {
    const all = items();
    state.selected = index;
    all.forEach((item, i) => {
      item.classList.toggle('selected', i === index);
      item.setAttribute('tabindex', i === index ? '0' : '-1');
      item.setAttribute('aria-selected', String(i === index));
    });
    if (focus && all[index]) {
      all[index].focus();
      all[index].scrollIntoView({ block: 'nearest' });
    }
  }

  function focusSelected() {
    const all = items();
    if (all[state.selected] && !document.querySelector('dialog[open]')) all[state.selected].focus({ preventScroll: true });
  }

  function gridColumns() {
    const all = items();
    if (all.length < 2) return 1;
    const top = all[0].offsetTop;
    const columns = all.findIndex((item) => item.offsetTop !== top);
    return columns < 0 ? all.length : columns;
  }

  function activate(entry) {
    if (entry.isDir) open(joinPath(state.path, entry.name), true);
    else if (isPicture(entry)) openViewer(entry);
    else download(entry);
  }

  function download(entry) {
    const link = el('a', { href: fileUrl(joinPath(state.path, entry.name)), download: entry.name });
    document.body.append(link);
    link.click();
    link.remove();
  }

  function goUp() {
    const parent = parentOf(state.path);
    if (parent !== null) open(parent, true);
  }

  function onListKey(event) {
    const item = event.target.closest('.item');
    if (!item || event.altKey || event.ctrlKey || event.metaKey) return;
    const index = Number(item.dataset.index);
    const entry = state.entries[index];
    const count = state.entries.length;
    const step = state.view === 'grid' ? gridColumns() : 1;
    const moves = {
      ArrowDown: index + step, ArrowUp: index - step, Home: 0, End: count - 1,
      PageDown: index + 10 * step, PageUp: index - 10 * step,
    };
    if (state.view === 'grid') { moves.ArrowRight = index + 1; moves.ArrowLeft = index - 1; }
    if (event.key in moves) {
      event.preventDefault();
      select(Math.min(Math.max(moves[event.key], 0), count - 1), true);
    } else if (event.key === 'Enter') {
      event.preventDefault();
      activate(entry);
    } else if (event.key === 'Delete' && canChange(entry)) {
      event.preventDefault();
      remove(entry);
    } else if (event.key === 'F2' && canChange(entry)) {
      event.preventDefault();
      rename(entry);
    } else if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
      event.preventDefault();
      openMenu(entry, item.querySelector('.more'));
    }
  }

  function onPageKey(event) {
    if (event.defaultPrevented || document.querySelector('dialog[open]') || !$('menu').hidden) return;
    const target = event.target;
    if (target.closest && target.closest('input, textarea, select, [contenteditable]')) return;
    if (event.key === 'Backspace' && !event.altKey && !event.ctrlKey && !event.metaKey) {
      event.preventDefault();
      goUp();
    }
  }

  // ---------------------------------------------------------------- the entry's menu
  const canChange = () => !isPublic && !atDeviceRoot();

  function menuItems(entry) {
    const list = [];
    if (entry.isDir) list.push(['Open', () => activate(entry)]);
    else if (isPicture(entry)) list.push(['View', () => activate(entry)]);
    if (!entry.isDir) list.push(['Download', () => download(entry)]);
    if (!isPublic) list.push(['Share…', () => openShare(entry, joinPath(state.path, entry.name))]);
    if (canChange(entry)) {
      list.push(['Rename…', () => rename(entry)], ['Copy to…', () => transfer('copy', entry)],
        ['Move to…', () => transfer('move', entry)], ['Delete…', () => remove(entry), 'danger']);
    }
    return list;
  }

  let menuReturn = null;

  function openMenu(entry, anchor) {
    const menu = $('menu');
    menu.replaceChildren();
    for (const [label, action, className] of menuItems(entry)) {
      menu.append(el('button', {
        type: 'button', role: 'menuitem', className: className || null, text: label, tabindex: '-1',
        onclick: () => { closeMenu(); action(); },
      }));
    }
    const index = state.entries.indexOf(entry);
    if (index >= 0) select(index, false);
    menuReturn = anchor ? anchor.closest('.item') : null;
    menu.hidden = false;
    const rect = anchor.getBoundingClientRect();
    const width = menu.offsetWidth;
    const height = menu.offsetHeight;
    let top = rect.bottom + 4;
    if (top + height > window.innerHeight - 8) top = Math.max(8, rect.top - height - 4);
    menu.style.top = top + 'px';
    menu.style.left = Math.max(8, Math.min(rect.right - width, window.innerWidth - width - 8)) + 'px';
    menu.firstElementChild.focus();
  }

  function closeMenu() {
    const menu = $('menu');
    if (menu.hidden) return;
    menu.hidden = true;
    if (menuReturn && menuReturn.isConnected && menu.contains(document.activeElement)) menuReturn.focus();
    menuReturn = null;
  }

  function onMenuKey(event) {
    const buttons = Array.from($('menu').querySelectorAll('button'));
    const at = buttons.indexOf(document.activeElement);
    if (event.key === 'Escape') { event.preventDefault(); closeMenu(); }
    else if (event.key === 'ArrowDown') { event.preventDefault(); buttons[(at + 1) % buttons.length].focus(); }
    else if (event.key === 'ArrowUp') { event.preventDefault(); buttons[(at - 1 + buttons.length) % buttons.length].focus(); }
    else if (event.key === 'Tab') { closeMenu(); }
  }

  // ---------------------------------------------------------------- changes
  function validName(name) {
    if (name.includes('/')) { showError('A name cannot hold "/"'); return false; }
    if (name === '.' || name === '..') { showError('A name cannot be "." or ".."'); return false; }
    return true;
  }

  async function rename(entry) {
    const name = window.prompt('New name for ' + entry.name, entry.name);
    if (!name || name === entry.name || !validName(name)) return;
    try {
      await api('POST', 'rename', { path: joinPath(state.path, entry.name), to: joinPath(state.path, name) });
      state.selected = -1;
      await reload();
      const index = state.entries.findIndex((e) => e.name === name);
      if (index >= 0) select(index, true);
    } catch (error) { showError(error.message); }
  }

  async function remove(entry) {
    const question = entry.isDir ? 'Delete the folder "' + entry.name + '" and everything in it?'
      : 'Delete "' + entry.name + '"?';
    if (!window.confirm(question)) return;
    const params = { path: joinPath(state.path, entry.name) };
    if (entry.isDir) params.forced = 'true';
    try {
      await api('POST', 'delete', params);
      await reload();
      focusSelected();
    } catch (error) { showError(error.message); }
  }

  async function newFolder() {
    const name = window.prompt('Name of the new folder', 'New folder');
    if (!name || !validName(name)) return;
    try {
      await api('POST', 'mkdir', { path: joinPath(state.path, name) });
      await reload();
      const index = state.entries.findIndex((e) => e.name === name);
      if (index >= 0) select(index, true);
    } catch (error) { showError(error.message); }
  }

  // ---------------------------------------------------------------- copy and move
  const destination = { entry: null, verb: 'copy', path: '', source: '' };

  async function showDestination(path) {
    const list = $('destfolders');
    const error = $('desterror');
    error.hidden = true;
    try {
      const listing = await api('GET', 'list', { path });
      destination.path = listing.path || path;
      const crumbs = $('destcrumbs');
      crumbs.replaceChildren();
      const parts = partsOf(destination.path);
      parts.forEach((part, index) => {
        const target = '/' + parts.slice(0, index + 1).join('/');
        if (index > 0) crumbs.append(el('span', { className: 'sep', 'aria-hidden': 'true', text: '›' }));
        crumbs.append(el('button', {
          type: 'button', className: 'linklike', text: part,
          onclick: () => showDestination(target),
        }));
      });
      list.replaceChildren();
      const folders = sortEntries((listing.children || []).filter((child) => child.isDir));
      for (const folder of folders) {
        const target = joinPath(destination.path, folder.name);
        // A folder cannot go into itself.
        const inside = destination.entry.isDir && (target === destination.source || target.startsWith(destination.source + '/'));
        list.append(el('li', null, el('button', {
          type: 'button', className: 'folder', disabled: inside,
          onclick: () => showDestination(target),
        }, el('img', { src: iconUrl('folder', 24), alt: '' }), el('span', { text: folder.name }))));
      }
      if (!folders.length) list.append(el('li', { className: 'muted', text: 'No folders here' }));
      const here = destination.path === parentOf(destination.source);
      $('destok').disabled = partsOf(destination.path).length <= 1 || (here && destination.verb === 'move');
    } catch (failure) {
      error.textContent = failure.message;
      error.hidden = false;
    }
  }

  function transfer(verb, entry) {
    destination.entry = entry;
    destination.verb = verb;
    destination.source = joinPath(state.path, entry.name);
    const word = verb === 'copy' ? 'Copy' : 'Move';
    $('desttitle').textContent = word + ' "' + entry.name + '" to';
    $('destok').textContent = word + ' here';
    $('dest').showModal();
    showDestination(state.path);
  }

  async function confirmTransfer() {
    const error = $('desterror');
    const target = joinPath(destination.path, destination.entry.name);
    $('destok').disabled = true;
    try {
      await api('POST', destination.verb, { path: destination.source, to: target });
      // The dialog goes once the listing shows the change, so nothing opened meanwhile is redrawn away.
      await reload();
      $('dest').close();
    } catch (failure) {
      error.textContent = failure.message;
      error.hidden = false;
      $('destok').disabled = false;
    }
  }

  // ---------------------------------------------------------------- share dialog
  const sharing = { path: '', url: '' };

  function showShareLink(url, details) {
    sharing.url = url;
    $('shareurl').value = url;
    const parts = [];
    if (details.expires) parts.push('Expires ' + formatDate(details.expires));
    else parts.push('Does not expire');
    if (details.writable) parts.push('others may upload');
    $('sharedetails').textContent = parts.join(' · ');
    $('sharenew').hidden = true;
    $('sharedone').hidden = false;
    $('sharecreate').hidden = true;
    $('sharecopy').hidden = false;
    $('sharecopy').textContent = 'Copy link';
    $('shareremove').hidden = false;
  }

  function shareError(text) {
    $('shareerror').textContent = text || '';
    $('shareerror').hidden = !text;
  }

  function openShare(entry, path) {
    sharing.path = path;
    $('sharetitle').textContent = entry.isDir ? 'Share folder' : 'Share file';
    $('sharename').textContent = labelsOf(entry).title;
    $('shareexpires').value = '';
    $('shareexpires').min = new Date().toISOString().slice(0, 10);
    $('sharewritable').checked = false;
    $('sharewritablebox').hidden = !entry.isDir;
    $('sharekey').value = '';
    shareError('');
    if (entry.link) {
      // The node names its links by path; the gateway that serves this page serves them too.
      const link = String(entry.publicUrl || entry.link);
      showShareLink(/^https?:\/\//i.test(link) ? link : window.location.origin + (link.startsWith('/') ? '' : '/') + link,
        entry.linkData || {});
    } else {
      $('sharenew').hidden = false;
      $('sharedone').hidden = true;
      $('sharecreate').hidden = false;
      $('sharecopy').hidden = true;
      $('shareremove').hidden = true;
    }
    $('share').showModal();
    (entry.link ? $('sharecopy') : $('sharecreate')).focus();
  }

  async function createLink() {
    const params = { path: sharing.path };
    const day = $('shareexpires').value;
    if (day) {
      // The end of the chosen day where the user is, as a UTC instant without fractions.
      const [y, m, d] = day.split('-').map(Number);
      params.expires = new Date(y, m - 1, d, 23, 59, 59).toISOString().replace(/\.\d+Z$/, 'Z');
    }
    if ($('sharewritable').checked && !$('sharewritablebox').hidden) params.writable = '1';
    const key = $('sharekey').value.trim();
    if (key) {
      if (!/^[A-Za-z0-9_-]+$/.test(key)) { shareError('A custom key may hold only letters, digits, "-" and "_"'); return; }
      params.key = key;
    }
    $('sharecreate').disabled = true;
    try {
      const link = await api('POST', 'link', params);
      showShareLink(link.url, link);
      shareError('');
      $('sharecopy').focus();
      reload();
    } catch (error) {
      shareError(error.message);
    } finally {
      $('sharecreate').disabled = false;
    }
  }

  async function copyLink() {
    const field = $('shareurl');
    let copied = false;
    try {
      await navigator.clipboard.writeText(sharing.url);
      copied = true;
    } catch (error) {
      field.focus();
      field.select();
      try { copied = document.execCommand('copy'); } catch (e) { copied = false; }
    }
    $('sharecopy').textContent = copied ? 'Copied' : 'Press Ctrl+C to copy';
  }

  async function removeLink() {
    $('shareremove').disabled = true;
    try {
      await api('POST', 'unlink', { path: sharing.path });
      $('share').close();
      await reload();
    } catch (error) {
      shareError(error.message);
    } finally {
      $('shareremove').disabled = false;
    }
  }

  // ---------------------------------------------------------------- picture viewer
  const viewer = { pictures: [], index: 0, folder: '' };

  function openViewer(entry) {
    viewer.pictures = state.entries.filter(isPicture);
    viewer.index = Math.max(0, viewer.pictures.indexOf(entry));
    viewer.folder = state.path;
    const dialog = $('viewer');
    if (!dialog.open) dialog.showModal();
    showPicture();
  }

  function showPicture() {
    const entry = viewer.pictures[viewer.index];
    if (!entry) return;
    const path = joinPath(viewer.folder, entry.name);
    const image = $('viewerimage');
    const stage = image.parentElement;
    stage.classList.add('loading');
    stage.querySelectorAll('.inlineerror').forEach((node) => node.remove());
    image.hidden = false;
    image.alt = labelsOf(entry).title;
    image.src = previewUrl(path, viewerQuery);
    $('viewername').textContent = labelsOf(entry).title;
    $('viewercount').textContent = (viewer.index + 1) + ' / ' + viewer.pictures.length;
    $('viewerdownload').href = fileUrl(path);
    $('viewerdownload').setAttribute('download', entry.name);
    $('viewerprev').disabled = viewer.index === 0;
    $('viewernext').disabled = viewer.index === viewer.pictures.length - 1;
    const index = state.entries.indexOf(entry);
    if (index >= 0) select(index, false);
    // The next picture is fetched while this one is looked at.
    const next = viewer.pictures[viewer.index + 1];
    if (next) new Image().src = previewUrl(joinPath(viewer.folder, next.name), viewerQuery);
  }

  function stepViewer(delta) {
    const index = viewer.index + delta;
    if (index < 0 || index >= viewer.pictures.length) return;
    viewer.index = index;
    showPicture();
  }

  async function pictureFailed() {
    const image = $('viewerimage');
    const url = image.src;
    const stage = image.parentElement;
    stage.classList.remove('loading');
    image.hidden = true;
    const text = (await errorOf(url)) || 'The picture cannot be shown';
    if (image.src !== url) return;
    stage.querySelectorAll('.inlineerror').forEach((node) => node.remove());
    stage.insertBefore(el('p', { className: 'inlineerror', role: 'alert', text }), $('viewernext'));
  }

  // ---------------------------------------------------------------- uploads
  // One slice at a time with its offset, so a large file never has to fit anywhere whole.
  function sendSlice(path, file, offset, onProgress) {
    return new Promise((resolve, reject) => {
      const request = new XMLHttpRequest();
      request.open('POST', apiBase + 'upload?' + query({ path, offset }));
      if (state.csrf) request.setRequestHeader('X-CSRF-Token', state.csrf);
      request.setRequestHeader('Content-Type', 'application/octet-stream');
      request.upload.addEventListener('progress', (event) => onProgress(offset + event.loaded));
      request.addEventListener('load', () => {
        let data = {};
        try { data = JSON.parse(request.responseText); } catch (e) { data = {}; }
        if (request.status === 200) resolve();
        else reject(new Error(data.error || (request.status + ' ' + request.statusText)));
      });
      request.addEventListener('error', () => reject(new Error('Upload of ' + file.name + ' failed: the gateway cannot be reached')));
      request.send(file.slice(offset, offset + sliceSize));
    });
  }

  function makeProgress(name, size, total) {
    const label = el('span', { className: 'label', text: name });
    const figure = el('span', { className: 'figure', text: '0%' });
    const bar = el('progress', { max: String(Math.max(size, 1)), value: '0', 'aria-label': name });
    const element = el('div', { className: total ? 'upload total' : 'upload' }, label, bar, figure);
    $('uploads').append(element);
    const set = (sent) => {
      bar.value = sent;
      figure.textContent = Math.floor((100 * sent) / Math.max(size, 1)) + '%';
    };
    return { element, label, bar, set };
  }

  let uploading = Promise.resolve();

  function upload(files) {
    if (atDeviceRoot() || !state.writable) { showError('Files can only be uploaded into a folder of a share.'); return; }
    const folder = state.path;
    // Drops made while files are still going up wait for them, so the total stays truthful.
    uploading = uploading.then(() => uploadNow(files, folder));
  }

  async function uploadNow(files, folder) {
    const total = files.reduce((sum, file) => sum + file.size, 0);
    const done = new Map();
    const totalRow = files.length > 1 ? makeProgress('All ' + files.length + ' files', total, true) : null;
    const rows = files.map((file) => makeProgress(file.name, file.size, false));
    let failed = false;
    for (const [index, file] of files.entries()) {
      const row = rows[index];
      const path = joinPath(folder, file.name);
      const progress = (sent) => {
        row.set(sent);
        done.set(file, sent);
        if (totalRow) totalRow.set(Array.from(done.values()).reduce((a, b) => a + b, 0));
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
        failed = true;
        row.element.classList.add('failed');
        row.label.textContent = file.name + ': ' + error.message;
        row.element.append(el('button', {
          type: 'button', className: 'dismiss', 'aria-label': 'Dismiss', text: '✕',
          onclick: () => row.element.remove(),
        }));
        showError(error.message);
      }
    }
    if (totalRow) totalRow.element.remove();
    if (state.path === folder) await reload();
    if (failed) showError('Some files were not uploaded; see the list above.');
  }

  function setUpDropZone() {
    let depth = 0;
    const zone = $('dropzone');
    const carriesFiles = (event) => Array.from(event.dataTransfer ? event.dataTransfer.types : []).includes('Files');
    document.addEventListener('dragenter', (event) => {
      if (!carriesFiles(event)) return;
      depth++;
      zone.hidden = atDeviceRoot() || !state.writable;
    });
    document.addEventListener('dragleave', () => { if (--depth <= 0) { depth = 0; zone.hidden = true; } });
    document.addEventListener('dragover', (event) => { if (carriesFiles(event)) event.preventDefault(); });
    document.addEventListener('drop', (event) => {
      event.preventDefault();
      depth = 0;
      zone.hidden = true;
      if (event.dataTransfer.files.length) upload(Array.from(event.dataTransfer.files));
    });
  }

  // ---------------------------------------------------------------- start
  function setView(view) {
    state.view = view;
    writeSetting('kestrom.view', view);
    render();
    focusSelected();
  }

  function wire() {
    $('errorclose').addEventListener('click', () => showError(''));
    $('newfolder').addEventListener('click', newFolder);
    $('sharefolder').addEventListener('click', () => {
      const parts = partsOf(state.path);
      openShare({ name: parts[parts.length - 1], isDir: true, link: state.folderLink, linkData: state.folderLinkData }, state.path);
    });
    $('picker').addEventListener('change', (event) => {
      const files = Array.from(event.target.files);
      event.target.value = '';
      if (files.length) upload(files);
    });
    $('listview').addEventListener('click', () => setView('list'));
    $('gridview').addEventListener('click', () => setView('grid'));
    $('device').addEventListener('change', (event) => open('/' + event.target.value, true));
    for (const container of [$('entries'), $('grid')]) {
      container.addEventListener('keydown', onListKey);
      container.addEventListener('click', (event) => {
        const item = event.target.closest('.item');
        if (item && !event.target.closest('a, button')) select(Number(item.dataset.index), true);
      });
      container.addEventListener('dblclick', (event) => {
        const item = event.target.closest('.item');
        if (item && !event.target.closest('a, button')) activate(state.entries[Number(item.dataset.index)]);
      });
    }
    document.addEventListener('keydown', onPageKey);
    $('menu').addEventListener('keydown', onMenuKey);
    document.addEventListener('click', (event) => { if (!event.target.closest('#menu')) closeMenu(); });
    window.addEventListener('resize', closeMenu);
    window.addEventListener('scroll', closeMenu, { passive: true });
    window.addEventListener('popstate', (event) => {
      if (event.state) open(event.state.path, false);
    });
    setUpDropZone();

    $('viewerclose').addEventListener('click', () => $('viewer').close());
    $('viewerprev').addEventListener('click', () => stepViewer(-1));
    $('viewernext').addEventListener('click', () => stepViewer(1));
    $('viewerimage').addEventListener('load', () => $('viewerimage').parentElement.classList.remove('loading'));
    $('viewerimage').addEventListener('error', pictureFailed);
    $('viewer').addEventListener('keydown', (event) => {
      if (event.key === 'ArrowLeft') { event.preventDefault(); stepViewer(-1); }
      else if (event.key === 'ArrowRight' || event.key === ' ') { event.preventDefault(); stepViewer(1); }
      else if (event.key === 'Home') { event.preventDefault(); stepViewer(-viewer.index); }
      else if (event.key === 'End') { event.preventDefault(); stepViewer(viewer.pictures.length - 1 - viewer.index); }
    });
    $('viewer').addEventListener('click', (event) => { if (event.target === $('viewer') || event.target.classList.contains('viewerstage')) $('viewer').close(); });
    $('viewer').addEventListener('close', () => { $('viewerimage').removeAttribute('src'); focusSelected(); });

    $('sharecreate').addEventListener('click', createLink);
    $('sharecopy').addEventListener('click', copyLink);
    $('shareremove').addEventListener('click', removeLink);
    $('shareclose').addEventListener('click', () => $('share').close());
    $('shareform').addEventListener('submit', (event) => { event.preventDefault(); if (!$('sharecreate').hidden) createLink(); });
    $('share').addEventListener('close', focusSelected);

    $('destok').addEventListener('click', confirmTransfer);
    $('destcancel').addEventListener('click', () => $('dest').close());
    $('dest').addEventListener('close', focusSelected);
  }

  async function start() {
    document.documentElement.classList.toggle('public', isPublic);
    wire();
    if (isPublic) {
      $('signoutform').hidden = true;
      $('publicnote').hidden = false;
      const path = new URLSearchParams(window.location.search).get('path') || '';
      history.replaceState({ path }, '', window.location.href);
      applyTheme();
      await open(path.replace(/^\/+|\/+$/g, ''), false);
      return;
    }
    try {
      const session = await api('GET', 'session');
      state.csrf = session.csrf;
      state.user = session.user || '';
      state.devices = (session.devices || []).filter((device) => device.host);
      const item = new URLSearchParams(window.location.search).get('item');
      const device = state.devices.find((d) => d.online) || null;
      renderDevices();
      if (!item && !device) {
        showError(state.devices.length ? 'No device of this account is online.' : 'No device is linked to this account yet.');
        return;
      }
      const path = item ? '/' + item.replace(/^\/+/, '') : '/' + device.host;
      history.replaceState({ path }, '', window.location.href);
      state.path = path;
      applyTheme();
      await open(path, false);
    } catch (error) {
      showError(error.message);
    }
  }

  start();
})();
