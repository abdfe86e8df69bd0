// What each src/*.js of the page takes from the others: the top-level names of the joined
// "/main.js" that a file reads but another file defines, found by eslint-scope, against the
// names in its "// Uses:" list.
import { analyze } from 'eslint-scope';
import { parse } from 'espree';

const LANGUAGE = { ecmaVersion: 2022, sourceType: 'script' };
const NOTHING = 'nothing';

// The files of the joined script, by their banners: name, first line and last line (1-based),
// and the text of the file.
function scriptFiles(script) {
  const lines = script.split('\n');
  const files = [];
  lines.forEach((line, at) => {
    const banner = /^\/\/ ==== (src\/\S+) ====$/.exec(line);
    if (!banner) return;
    if (files.length) files.at(-1).last = at;
    files.push({ name: banner[1], first: at + 2, last: lines.length });
  });
  for (const file of files) file.lines = lines.slice(file.first - 1, file.last);
  return files;
}

// A "// Uses:" list, which may go on over the comment lines below it: a line of the list that
// ends in a comma is continued by the next, as in
//   // Uses: byId, el,
//   //   setText
export const USES_LIST = /\/\/ Uses: (?:.*,[ \t]*\n\/\/ )*.*/;

// The names of a file's "// Uses:" list, which stands in its opening comment; null when there
// is none. "// Uses: nothing" lists no name.
function listedNames(file) {
  const end = file.lines.findIndex((line) => !line.startsWith('//'));
  const opening = file.lines.slice(0, end === -1 ? file.lines.length : end).join('\n');
  const uses = new RegExp('^' + USES_LIST.source, 'm').exec(opening);
  if (!uses) return null;
  const text = uses[0].slice('// Uses: '.length).replace(/\n\/\//g, ' ').trim();
  if (text === NOTHING) return [];
  return text.split(',').map((name) => name.trim());
}

// For each file (by name), the top-level names it reads that another file defines, each with
// the file that defines it; and every top-level name with its file.
export function usedNames(script) {
  const files = scriptFiles(script);
  const fileAt = (line) => files.findLast((file) => file.first <= line);
  const scopes = analyze(parse(script, { ...LANGUAGE, loc: true, range: true }), LANGUAGE);
  const definedIn = new Map();
  const used = new Map(files.map((file) => [file.name, new Map()]));
  for (const variable of scopes.globalScope.variables) {
    if (!variable.defs.length) continue;
    const home = fileAt(variable.defs[0].name.loc.start.line);
    definedIn.set(variable.name, home.name);
    for (const reference of variable.references) {
      const user = fileAt(reference.identifier.loc.start.line);
      if (user !== home) used.get(user.name).set(variable.name, home.name);
    }
  }
  return { files, definedIn, used };
}

// What is wrong with the "// Uses:" lines of the joined script, one text per fault naming the
// file and the name: a name used but not listed, one listed but not used, one listed that no
// other file defines, and a file without the line.
export function usesFindings(script) {
  const { files, definedIn, used } = usedNames(script);
  const found = [];
  for (const file of files) {
    const listed = listedNames(file);
    const uses = used.get(file.name);
    if (listed === null) {
      found.push(`${file.name}: no "// Uses:" line in its opening comment`);
      continue;
    }
    for (const [name, home] of uses) {
      if (!listed.includes(name)) found.push(`${file.name}: uses ${name} (from ${home}) but does not list it`);
    }
    for (const name of listed) {
      const home = definedIn.get(name);
      if (home === undefined || home === file.name) found.push(`${file.name}: lists ${name}, which no other file defines`);
      else if (!uses.has(name)) found.push(`${file.name}: lists ${name} (from ${home}) but does not use it`);
    }
  }
  return found;
}
