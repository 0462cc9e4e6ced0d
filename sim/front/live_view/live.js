// The live view's page: shows what the simulator pushes on /events and sends what the user does
// as console command lines to /command.
'use strict';

const $ = (id) => document.getElementById(id);
const screen = $('screen');
const kMaxEvents = 400;
let dragging = null;  // the control the user is moving: state updates leave it alone
const sent = new Map();  // control -> the value the user gave it, until the board has taken it
const kSentFor = 3000;   // ms a given value wins over the board's older state

// This run's token, which the simulator put in the page: it takes commands only with it.
const token = document.querySelector('meta[name=qelvano-token]').content;

function send(line) {
  return fetch('/command', { method: 'POST', body: line, headers: { 'Content-Type': 'text/plain', 'X-Qelvano-Token': token } });
}

// The screen: a click touches the display where it landed.
screen.addEventListener('click', (e) => {
  const r = screen.getBoundingClientRect();
  const x = Math.min(799, Math.max(0, Math.round((e.clientX - r.left) * 800 / r.width)));
  const y = Math.min(479, Math.max(0, Math.round((e.clientY - r.top) * 480 / r.height)));
  $('touched').textContent = `touched (${x}, ${y})`;
  send(`tap ${x} ${y}`);
});

// Keys: held while the button is held.
for (const button of document.querySelectorAll('.key')) {
  const key = button.dataset.key;
  let held = false;
  const down = (e) => { e.preventDefault(); if (!held) { held = true; button.classList.add('down'); send(`hold ${key}`); } };
  const up = () => { if (held) { held = false; button.classList.remove('down'); send(`release ${key}`); } };
  button.addEventListener('pointerdown', down);
  button.addEventListener('pointerup', up);
  button.addEventListener('pointerleave', up);
  button.addEventListener('pointercancel', up);
}

// Analog inputs: the value goes to the board when the control is let go.
function slider(input, output, format, command) {
  input.addEventListener('input', () => { dragging = input; output.textContent = format(Number(input.value)); });
  input.addEventListener('change', () => {
    dragging = null;
    sent.set(input, { value: Number(input.value), until: Date.now() + kSentFor });
    send(command(Number(input.value)));
  });
}
for (const input of document.querySelectorAll('.volt')) {
  const ch = input.dataset.channel;
  slider(input, $(`volt-${ch}-value`), (v) => `${v.toFixed(2)} V`, (v) => `volt ${ch} ${v.toFixed(3)}`);
}
slider($('temp'), $('temp-value'), (v) => `${v.toFixed(1)} °C`, (v) => `temp ${v.toFixed(1)}`);
for (const radio of document.querySelectorAll('input[name=sensor]')) {
  radio.addEventListener('change', () => send(`sensor ${radio.value}`));
}

$('pause').addEventListener('click', () => send('pause'));
$('resume').addEventListener('click', () => send('resume'));
$('reset').addEventListener('click', () => send('reset'));

$('typing').addEventListener('submit', (e) => {
  e.preventDefault();
  send(`type ${$('text').value}`);
  $('text').value = '';
});
$('console').addEventListener('submit', (e) => {
  e.preventDefault();
  const line = $('command').value.trim();
  if (line) send(line);
  $('command').value = '';
});

// Whether a state update may set the control to `value`: not while the user moves it, nor while
// the value the user gave it has not reached the board yet.
function mayShow(input, value) {
  if (input === dragging) return false;
  const given = sent.get(input);
  if (!given) return true;
  if (Math.abs(given.value - value) < 1e-6 || Date.now() > given.until) {
    sent.delete(input);
    return true;
  }
  return false;
}

function showState(s) {
  $('time').textContent = s.time.toFixed(3);
  $('speed').textContent = s.halted ? 'halted by the debugger' : s.paused ? 'paused' : s.speed.toFixed(2);
  $('picture').textContent = s.picture === null ? 'none' : s.picture;
  for (let n = 0; n < 4; ++n) {
    $(`lamp-LED${n + 1}`).classList.toggle('on', s.leds[n]);
    $(`lamp-JDQ${n + 1}`).classList.toggle('on', s.relays[n]);
  }
  $('pulse-rate').textContent = Math.round(s.pulse_rate).toLocaleString('en');
  for (const ch of ['2', '3', '5']) {
    const input = $(`volt-${ch}`);
    if (mayShow(input, Number(s.volts[ch]))) {
      input.value = s.volts[ch];
      $(`volt-${ch}-value`).textContent = `${Number(s.volts[ch]).toFixed(2)} V`;
    }
  }
  if (s.temperature !== null && mayShow($('temp'), s.temperature)) {
    $('temp').value = s.temperature;
    $('temp-value').textContent = `${s.temperature.toFixed(1)} °C`;
  }
  const sensor = document.querySelector(`input[name=sensor][value=${s.sensor}]`);
  if (sensor) sensor.checked = true;
  const typing = $('typing');
  $('text').disabled = !s.text_wanted;
  typing.querySelector('button').disabled = !s.text_wanted;
  $('text').placeholder = s.text_wanted ? 'type here, then Send' : 'not asking now';
  const list = $('texts');
  list.replaceChildren(...s.texts.map((t) => {
    const li = document.createElement('li');
    li.dataset.at = `${t.x},${t.y}`;
    li.textContent = `(${t.x}, ${t.y}) ${t.text}`;
    return li;
  }));
}

function showEvent(e) {
  const li = document.createElement('li');
  li.className = e.kind;
  const t = document.createElement('span');
  t.className = 't';
  t.textContent = `${e.time.toFixed(6)} s`;
  li.append(t, e.text);
  const list = $('events');
  list.prepend(li);
  while (list.childElementCount > kMaxEvents) list.lastElementChild.remove();
}

function connect() {
  const stream = new EventSource('/events');
  stream.addEventListener('open', () => { $('link').textContent = 'live'; $('link').className = 'link up'; });
  stream.addEventListener('error', () => { $('link').textContent = 'reconnecting'; $('link').className = 'link down'; });
  stream.addEventListener('state', (e) => showState(JSON.parse(e.data)));
  stream.addEventListener('screen', (e) => { screen.src = `/screen.png?v=${e.data}`; });
  stream.addEventListener('event', (e) => showEvent(JSON.parse(e.data)));
  // What a command from a page printed, or why it was refused.
  stream.addEventListener('reply', (e) => {
    const r = JSON.parse(e.data);
    const reply = $('reply');
    reply.textContent = `> ${r.line}\n${r.text}`;
    reply.classList.toggle('refused', r.refused);
  });
  // Ended by the simulator for a newer page (too many open): stays closed instead of coming
  // back and ending another.
  stream.addEventListener('closed', (e) => {
    stream.close();
    $('link').textContent = 'closed';
    $('link').className = 'link down';
    $('link').title = e.data;
  });
}
connect();
