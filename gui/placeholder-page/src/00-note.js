// Stands in for the page's script in builds made without the page folder.
window.orvantix.invoke('get_version').then((version) => {
  document.getElementById('note').textContent += ' v' + version;
});
