// The Debian catalogue of the search benchmarks and their fixed query mix (1-2 word queries
// from the documents' own words, the last word cut to a prefix).
import { debianPackages } from '../bench_server.mjs';

// The search benchmarks' collection of the Debian catalogue.
export const DEBIAN_SEARCH_SCHEMA = {
  name: 'packages',
  fields: [
    { name: 'name', type: 'string' },
    { name: 'version', type: 'string' },
    { name: 'section', type: 'string', facet: true },
    { name: 'priority', type: 'string', facet: true },
    { name: 'architecture', type: 'string', facet: true },
    { name: 'maintainer', type: 'string' },
    { name: 'size', type: 'int64', sort: true },
    { name: 'description', type: 'string' },
    { name: 'tags', type: 'string[]', facet: true },
  ],
};

// Debian: one document per stanza of `apt-cache dumpavail`.
export function debianCatalogue() {
  const docs = debianPackages();
  return { docs, schema: DEBIAN_SEARCH_SCHEMA, fields: ['name', 'description'], extra: '&facet_by=section,priority' };
}

// 1-2 word queries from the documents' own words; the last word is cut to a prefix.
export function queryMix(cat, n) {
  const paths = [];
  let seed = 7;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const pick = (arr) => arr[Math.floor(rand() * arr.length)];
  const queryBy = cat.fields.join(',');
  for (let i = 0; i < n; i++) {
    const doc = pick(cat.docs);
    const words = String(doc[cat.fields[i % 2]]).toLowerCase().split(/[^a-z0-9]+/).filter((w) => w.length > 2);
    if (words.length === 0) continue;
    const first = pick(words);
    let q;
    if (cat.categories && i % 3 === 2) {
      // The filter-and-sort query of the search-core mix.
      const c = encodeURIComponent(`category:=\`${pick(cat.categories)}\` && price:<50`);
      paths.push(`/collections/${cat.schema.name}/documents/search?q=*&query_by=${queryBy}&filter_by=${c}&sort_by=price:asc`);
      continue;
    }
    if (i % 2 === 0) {
      const second = pick(words);
      q = `${first} ${second.slice(0, Math.max(2, Math.ceil(second.length / 2)))}`;
    } else {
      q = first.slice(0, Math.max(2, first.length - 1));
    }
    paths.push(`/collections/${cat.schema.name}/documents/search?q=${encodeURIComponent(q)}&query_by=${queryBy}${cat.extra}`);
  }
  return paths;
}
