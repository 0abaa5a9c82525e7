// The migration window's page. Its content is filled in by the desktop shell's migration work;
// until then it shows a plain waiting line.
const root = document.getElementById('migration');
if (root) root.textContent = 'QuillStep';
