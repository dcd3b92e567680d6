// Speed buttons and marked spans: each row drives its own player.
document.addEventListener('click', function (event) {
  var button = event.target.closest('button');
  if (!button) return;
  var row = button.closest('.recording');
  if (!row) return;
  var audio = row.querySelector('audio');
  if (!audio) return;
  if (button.dataset.rate) {
    audio.playbackRate = parseFloat(button.dataset.rate);
    row.querySelectorAll('button[data-rate]').forEach(function (b) { b.classList.toggle('on', b === button); });
  } else if (button.dataset.start) {
    audio.currentTime = parseFloat(button.dataset.start);
    var playing = audio.play();
    if (playing && playing.catch) playing.catch(function () {});
  }
});
