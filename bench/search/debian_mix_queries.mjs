// The 1 000 queries of the Debian search-throughput mix (debian_mix.mjs and
// debian_mix_callgrind.mjs).

// One typo: a letter replaced by its neighbour in the alphabet, away from the first letter.
function withTypo(word, rand) {
  const at = 1 + Math.floor(rand() * (word.length - 1));
  const c = word.charCodeAt(at);
  const swapped = c >= 97 && c < 122 ? c + 1 : c === 122 ? 121 : 97;
  return word.slice(0, at) + String.fromCharCode(swapped) + word.slice(at + 1);
}

// 1 000 queries from the documents' own words (name, description or tags): one or two words,
// the last cut to a prefix; every tenth query carries one typo in a whole word of five letters
// or more (the first of two words, or the only word, uncut).
export function queryMix(docs, n = 1000) {
  let seed = 11;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const pick = (arr) => arr[Math.floor(rand() * arr.length)];
  const queries = [];
  while (queries.length < n) {
    const i = queries.length;
    const doc = pick(docs);
    const source = [doc.name, doc.description, doc.tags.join(' ')][i % 3];
    const words = String(source).toLowerCase().split(/[^a-z0-9]+/).filter((w) => w.length > 2);
    if (words.length === 0) continue;
    const typo = i % 10 === 9;
    let q;
    if (i % 2 === 0) {
      let first = pick(words);
      const second = pick(words);
      if (typo) {
        if (first.length < 5) continue;
        first = withTypo(first, rand);
      }
      q = `${first} ${second.slice(0, Math.max(2, Math.ceil(second.length / 2)))}`;
    } else {
      const word = pick(words);
      if (typo) {
        // A typo in a cut word leaves nothing to correct it to: the whole word is taken.
        if (word.length < 5) continue;
        q = withTypo(word, rand);
      } else {
        q = word.slice(0, Math.max(2, word.length - 1));
      }
    }
    queries.push({ q, typo });
  }
  return queries;
}
