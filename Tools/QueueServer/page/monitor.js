// The queue server's monitor page: asks the server for its jobs (GET /monitor/jobs) every two
// seconds and shows each job with its tasks, the recording's frames, its files and the
// recording's thumbnail; on a server with a farm, its state from its tasks, its progress and the
// time left, its latest preview, the frames rendered so far and the video. A compact list on top
// can be filtered by user; "#job=<id>" shows that job alone. Every text of a job is set as text,
// never as markup.
'use strict';

(function () {
  const REFRESH_MS = 2000;
  const jobsBox = document.getElementById('jobs');
  const emptyNote = document.getElementById('empty');
  const statusLine = document.getElementById('status');
  const serverLine = document.getElementById('server');
  const cards = new Map();  // job id -> {card, state, time, farm}
  const overview = document.getElementById('overview');
  const listBody = document.querySelector('#list tbody');
  const userFilter = document.getElementById('user-filter');
  const allJobs = document.getElementById('all-jobs');
  let lastSnapshot = null;
  let lastUpdate = null;

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // Only links to this server's own files are followed.
  function fileLink(path) {
    return typeof path === 'string' && path.startsWith('/files/') ? path : null;
  }

  function size(bytes) {
    if (typeof bytes !== 'number') return '';
    if (bytes < 1024) return bytes + ' B';
    const units = ['KB', 'MB', 'GB', 'TB'];
    let value = bytes / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return value.toFixed(value < 10 ? 1 : 0) + ' ' + units[unit];
  }

  function facts(pairs) {
    const list = element('dl', 'facts');
    for (const [name, value] of pairs) {
      if (value === undefined || value === null || value === '') continue;
      list.append(element('dt', '', name), element('dd', '', value));
    }
    return list;
  }

  function table(headings, rows) {
    const box = element('table');
    const head = box.createTHead().insertRow();
    for (const heading of headings) head.append(element('th', '', heading));
    const body = box.createTBody();
    for (const cells of rows) {
      const row = body.insertRow();
      for (const cell of cells) {
        if (cell instanceof Node) {
          const td = element('td');
          td.append(cell);
          row.append(td);
        } else if (typeof cell === 'object' && cell !== null) {
          row.append(element('td', cell.className, cell.text));
        } else {
          row.append(element('td', '', cell));
        }
      }
    }
    return box;
  }

  function limits(termination) {
    if (!termination) return '';
    const parts = [];
    if (termination.iterations) parts.push(termination.iterations + ' frames');
    if (termination.time) parts.push(termination.time + ' s');
    if (termination.quality) parts.push(Number(termination.quality).toFixed(0) + ' %');
    return parts.length ? parts.join(', ') : 'none';
  }

  function layerList(layers) {
    if (!layers) return '';
    return Object.keys(layers).map((name) => (layers[name] ? name + ' \u2192 ' + layers[name] : name)).join(', ');
  }

  function describeTask(task) {
    const box = element('div', 'task');
    const type = typeof task.type === 'string' ? task.type : '?';
    box.append(element('span', 'kind', type + ' task'));
    const details = [];
    if (type === 'render') {
      details.push('backend ' + (task.backend === 1 ? 'CUDA' : task.backend === 0 ? 'CPU' : task.backend));
      if (task.host) details.push('distributed rendering on ' + task.host + ':' + task.port);
      if (task.tokens) details.push('tokens ' + task.tokens);
    } else if (type === 'video') {
      details.push(task.fps + ' fps' + (task.h264 ? ', h264' : ''));
      details.push('images ' + task.directory + ' (' + task.selector + ')');
      details.push('video ' + task.video);
    } else if (type === 'logo') {
      details.push('logo ' + task.logo + ' at position ' + task.position);
      details.push('images ' + task.directory + ' (' + task.selector + ')');
    } else {
      for (const key of Object.keys(task)) {
        if (key !== 'type' && typeof task[key] !== 'object') details.push(key + ' ' + task[key]);
      }
    }
    if (details.length) box.append(document.createTextNode(': ' + details.join('; ')));

    const recording = task.recording;
    if (recording) {
      const frames = Array.isArray(recording.frames) ? recording.frames : [];
      const total = typeof recording.framesTotal === 'number' ? recording.framesTotal : frames.length;
      box.append(element('h3', '', 'Frames of the recording (' + total + ')'));
      if (recording.problem) box.append(element('p', 'problem', recording.problem));
      if (frames.length < total) box.append(element('p', '', 'The first ' + frames.length + ' are shown.'));
      if (frames.length) {
        // Every capture starts with its view 0.
        let capture = 0;
        box.append(table(['Capture', 'View', 'Stereo', 'Resolution', 'Layers', 'Limits', 'Output'], frames.map((frame) => [
          {className: 'number', text: frame.view === 0 || capture === 0 ? ++capture : capture},
          {className: 'number', text: frame.view},
          {className: 'number', text: frame.stereo ? frame.stereo + ' views' : 'no'},
          {className: 'number', text: Array.isArray(frame.resolution) ? frame.resolution.join(' \u00d7 ') : ''},
          layerList(frame.layers),
          limits(frame.termination),
          frame.output ? frame.output.name : '',
        ])));
      }
    }
    return box;
  }

  // What a job's state is: its tasks' on a server with a farm, the stored one otherwise.
  function stateOf(job) {
    return job.farm && typeof job.farm.state === 'string' ? job.farm.state : job.state;
  }

  function percent(value) {
    return typeof value === 'number' ? Math.floor(value * 100) + ' %' : '';
  }

  function timeLeft(seconds) {
    if (typeof seconds !== 'number') return '';
    if (seconds < 60) return 'under a minute';
    if (seconds < 3600) return 'about ' + Math.round(seconds / 60) + ' min';
    return 'about ' + (seconds / 3600).toFixed(1) + ' h';
  }

  const IMAGE = /\.(png|jpe?g)$/i;
  const VIDEO = /\.(mp4|webm|mov|m4v)$/i;

  // The farm's part of a card: progress, the latest preview, the frames and the video.
  function buildFarm() {
    const box = element('section', 'farm');
    const line = element('p', 'progress-line');
    const bar = element('progress');
    bar.max = 1;
    const text = element('span');
    line.append(bar, text);
    const reason = element('p', 'problem');
    reason.hidden = true;
    const preview = element('img', 'preview');
    preview.alt = 'Latest preview';
    preview.hidden = true;
    preview.addEventListener('load', () => { preview.dataset.naturalWidth = String(preview.naturalWidth); });
    const framesTitle = element('h3', '', 'Rendered');
    const frames = element('div', 'frames');
    const videos = element('div', 'videos');
    box.append(line, reason, preview, framesTitle, videos, frames);
    return {box, bar, text, reason, preview, framesTitle, frames, videos, shown: new Set(), updated: null};
  }

  function showFarm(view, farm) {
    view.box.hidden = !farm;
    if (!farm) return;
    const running = farm.state === 'running' || farm.state === 'queued';
    view.bar.value = typeof farm.progress === 'number' ? farm.progress : 0;
    view.text.textContent = ' ' + percent(farm.progress) + ' \u00b7 ' +
        (farm.tasks ? farm.done + ' of ' + farm.tasks + ' tasks done' : 'nothing to render') +
        (running && typeof farm.secondsLeft === 'number' ? ' \u00b7 ' + timeLeft(farm.secondsLeft) + ' left' : '');
    view.reason.hidden = !farm.reason;
    view.reason.textContent = farm.reason ? 'Failed: ' + farm.reason : '';
    // The latest preview while the job renders; loaded again only when something changed.
    const preview = running && typeof farm.preview === 'string' && farm.preview.startsWith('/jobs/') ? farm.preview : null;
    view.preview.hidden = !preview;
    if (preview && view.updated !== farm.updated) view.preview.src = preview + '?t=' + encodeURIComponent(farm.updated);
    view.updated = farm.updated;
    // Outputs as they come; one already shown keeps its element, so its image stays.
    const outputs = Array.isArray(farm.outputs) ? farm.outputs : [];
    for (const output of outputs) {
      const path = fileLink(output.link);
      if (!path || view.shown.has(path)) continue;
      view.shown.add(path);
      const name = String(output.name || '');
      if (VIDEO.test(name)) {
        const video = element('video');
        video.controls = true;
        video.preload = 'metadata';
        video.src = path;
        video.title = name;
        const figure = element('figure');
        const caption = element('figcaption');
        const link = element('a', '', name);
        link.href = path;
        caption.append(link);
        figure.append(video, caption);
        view.videos.append(figure);
      } else {
        const figure = element('figure');
        const link = element('a');
        link.href = path;
        // A frame a browser cannot show (OpenEXR, TIFF) comes with a JPEG view of it.
        const shownAs = fileLink(output.view);
        if (IMAGE.test(name) || shownAs) {
          const image = element('img');
          image.alt = name;
          image.loading = 'lazy';
          image.addEventListener('load', () => { image.dataset.naturalWidth = String(image.naturalWidth); });
          image.src = shownAs || path;
          link.append(image);
        } else {
          link.textContent = name;
        }
        const caption = element('figcaption', '', name + ' (' + size(output.size) + ')');
        figure.append(link, caption);
        view.frames.append(figure);
      }
    }
    view.framesTitle.textContent = 'Rendered (' + outputs.length + ')';
    view.framesTitle.hidden = outputs.length === 0;
  }

  function buildCard(job) {
    const card = element('article', 'job');
    card.dataset.jobId = job.id;

    const picture = element('div', 'thumbnail');
    const thumbnail = fileLink(job.thumbnail);
    if (thumbnail) {
      const image = element('img');
      image.alt = 'Thumbnail of the recording of ' + (job.alias || job.id);
      // The natural width tells a reader of the page (a person or a test) that the image came.
      image.addEventListener('load', () => { image.dataset.naturalWidth = String(image.naturalWidth); });
      image.addEventListener('error', () => { image.dataset.loadError = 'true'; });
      image.src = thumbnail;
      picture.append(image);
    } else {
      picture.append(element('div', 'none', 'no thumbnail'));
    }

    const text = element('div', 'details');
    const title = element('h2', '', job.alias || '(no alias)');
    const state = element('span', 'state', stateOf(job));
    state.dataset.state = stateOf(job);
    const permalink = element('a', 'permalink', 'link');
    permalink.href = '#job=' + encodeURIComponent(job.id);
    permalink.title = 'This job alone';
    title.append(state, permalink);
    text.append(title);
    const farm = buildFarm();
    text.append(farm.box);
    showFarm(farm, job.farm);
    const time = element('time');
    const list = facts([
      ['Job', job.id],
      ['User', job.user],
      ['Organization', job.organization],
      ['Stored in', job.folder],
    ]);
    const accepted = element('dd');
    accepted.append(time);
    list.append(element('dt', '', 'Accepted'), accepted);
    showTime(time, job.time);
    text.append(list);

    const tasks = Array.isArray(job.tasks) ? job.tasks : [];
    text.append(element('h3', '', 'Tasks (' + tasks.length + ')'));
    for (const task of tasks) text.append(describeTask(task));

    const files = Array.isArray(job.files) ? job.files : [];
    text.append(element('h3', '', 'Files (' + files.length + ')'));
    if (files.length) {
      text.append(table(['File', 'Kind', 'Size', 'Stored as'], files.map((file) => {
        const path = fileLink(file.link);
        let name = document.createTextNode(String(file.name || ''));
        if (path) {
          name = element('a', '', file.name);
          name.href = path;
        }
        return [name, file.role || '', {className: 'number', text: size(file.size)}, {className: 'path', text: file.stored}];
      })));
    }

    card.append(picture, text);
    return {card, state, time, farm, user: job.user || ''};
  }

  // A time of the server (UTC, ISO 8601) in the viewer's local time: "2026-05-01 12:15:31
  // (UTC+02:00)". A text that is no time is shown as it is.
  function localTime(text) {
    const date = new Date(text);
    if (typeof text !== 'string' || !text || Number.isNaN(date.getTime())) return String(text || '');
    const two = (n) => String(n).padStart(2, '0');
    const offset = -date.getTimezoneOffset();
    const zone = 'UTC' + (offset < 0 ? '-' : '+') + two(Math.floor(Math.abs(offset) / 60)) + ':' + two(Math.abs(offset) % 60);
    return date.getFullYear() + '-' + two(date.getMonth() + 1) + '-' + two(date.getDate()) + ' ' +
        two(date.getHours()) + ':' + two(date.getMinutes()) + ':' + two(date.getSeconds()) + ' (' + zone + ')';
  }

  function showTime(element, text) {
    element.textContent = localTime(text);
    element.dateTime = typeof text === 'string' ? text : '';
  }

  function render(snapshot) {
    const jobs = Array.isArray(snapshot.jobs) ? snapshot.jobs : [];
    const listed = new Set();
    jobs.forEach((job, index) => {
      if (typeof job.id !== 'string') return;
      listed.add(job.id);
      let entry = cards.get(job.id);
      if (!entry) {
        entry = buildCard(job);
        cards.set(job.id, entry);
      } else {
        entry.state.textContent = stateOf(job);
        entry.state.dataset.state = stateOf(job);
        showTime(entry.time, job.time);
        showFarm(entry.farm, job.farm);
      }
      // Newest first; a card already in its place is not moved, so its image stays.
      const here = jobsBox.children[index];
      if (here !== entry.card) jobsBox.insertBefore(entry.card, here || null);
    });
    for (const [id, entry] of cards) {
      if (!listed.has(id)) {
        entry.card.remove();
        cards.delete(id);
      }
    }
    emptyNote.hidden = jobs.length !== 0;
    lastSnapshot = snapshot;
    showList(jobs);
    const total = typeof snapshot.total === 'number' ? snapshot.total : jobs.length;
    const server = snapshot.server || {};
    serverLine.textContent = 'Queue server (process ' + server.pid + ', port ' + server.port + '): files in ' +
        server.cache + ', jobs in ' + server.out + '.' +
        (total > jobs.length ? ' Showing the newest ' + jobs.length + ' of ' + total + ' jobs.' : '');
    statusLine.classList.remove('problem');
    lastUpdate = new Date().toISOString();
    statusLine.textContent = total + (total === 1 ? ' job' : ' jobs') + ', updated ' + localTime(lastUpdate);
  }

  // The job that "#job=<id>" asks for, or null.
  function chosenJob() {
    const match = /^#job=([^&]+)$/.exec(window.location.hash);
    return match ? decodeURIComponent(match[1]) : null;
  }

  // The compact list (with the user filter) and which cards show: the chosen job alone, or
  // those of the chosen user.
  function showList(jobs) {
    const users = [...new Set(jobs.map((job) => (typeof job.user === 'string' ? job.user : '')))].sort();
    const choice = userFilter.value;
    const known = new Set([...userFilter.options].map((option) => option.value));
    for (const user of users) {
      if (known.has(user)) continue;
      const option = element('option', '', user || '(no user)');
      option.value = user;
      userFilter.append(option);
    }
    const chosen = chosenJob();
    allJobs.hidden = !chosen;
    overview.hidden = jobs.length === 0;
    listBody.replaceChildren();
    for (const job of jobs) {
      if (typeof job.id !== 'string') continue;
      const visible = chosen ? job.id === chosen : !choice || (job.user || '') === choice;
      const entry = cards.get(job.id);
      if (entry) entry.card.hidden = !visible;
      if (choice && (job.user || '') !== choice) continue;
      const row = listBody.insertRow();
      row.dataset.listedJob = job.id;
      const name = element('a', '', job.alias || job.id);
      name.href = '#job=' + encodeURIComponent(job.id);
      const cell = element('td');
      cell.append(name);
      const state = element('span', 'state', stateOf(job));
      state.dataset.state = stateOf(job);
      const stateCell = element('td');
      stateCell.append(state);
      const farm = job.farm || {};
      row.append(cell, element('td', '', job.user || ''), stateCell,
          element('td', 'number', percent(farm.progress)),
          element('td', 'number', farm.state === 'running' ? timeLeft(farm.secondsLeft) : ''));
    }
  }

  userFilter.addEventListener('change', () => { if (lastSnapshot) showList(lastSnapshot.jobs || []); });
  window.addEventListener('hashchange', () => { if (lastSnapshot) showList(lastSnapshot.jobs || []); });

  async function refresh() {
    try {
      const answer = await fetch('/monitor/jobs', {cache: 'no-store'});
      if (!answer.ok) throw new Error('HTTP ' + answer.status);
      render(await answer.json());
    } catch (error) {
      statusLine.classList.add('problem');
      statusLine.textContent = 'The queue server does not answer (' + error.message + '); ' +
          (lastUpdate ? 'last update ' + localTime(lastUpdate) + '; ' : '') + 'trying again.';
    } finally {
      setTimeout(refresh, REFRESH_MS);
    }
  }

  refresh();
})();
