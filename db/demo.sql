-- Demo articles for today and the `days` days before it, `per_day` a day, spread over each day
-- (today's only up to now). Newer articles get higher ids. About one in seventeen has a body too
-- short for the day listing, as real portals sometimes deliver.
--   psql -v days=30 -v per_day=40 -f db/demo.sql
\if :{?days}
\else
  \set days 30
\endif
\if :{?per_day}
\else
  \set per_day 40
\endif

with words as (
  select
    array['Vlada FBiH', 'Skupština Kantona Sarajevo', 'Gradsko vijeće Mostara', 'Banjalučki studenti',
          'Ljekari iz Tuzle', 'Rudari iz Kaknja', 'Poljoprivrednici Posavine', 'Navijači Željezničara',
          'Turistička zajednica Neuma', 'Nastavnici u Zenici', 'Općina Bihać', 'Vatrogasci iz Travnika',
          'Mladi glumci iz Trebinja', 'Ministarstvo saobraćaja', 'Privrednici iz Goražda'] as subjects,
    array['najavili', 'usvojili', 'odbili', 'predstavili', 'pokrenuli', 'zatražili', 'obilježili',
          'potvrdili', 'dočekali'] as verbs,
    array['novi zakon o javnom prevozu', 'plan obnove Starog mosta', 'budžet za narednu godinu',
          'izgradnju obilaznice', 'projekat zelenih površina', 'povećanje plata', 'filmski festival',
          'saniranje klizišta', 'rekonstrukciju bolnice', 'otvaranje nove škole',
          'sezonu skijanja na Jahorini', 'prvenstvo u malom fudbalu'] as objects,
    array['Sastanak je održan u četvrtak u prepunoj sali, a rasprava je trajala do kasno u noć.',
          'Kako su naveli, prvi radovi trebali bi početi već na proljeće, ako vrijeme dozvoli.',
          'Građani su uglavnom podržali prijedlog, ali traže da se rokovi poštuju.',
          'Iz nadležnog ministarstva poručuju da su sredstva osigurana i da nema razloga za brigu.',
          'Opozicija smatra da je odluka donesena prebrzo i bez javne rasprave.',
          'Stručnjaci upozoravaju da će se efekti vidjeti tek za nekoliko godina.',
          'Lokalni mediji prenose da je interesovanje veće nego prošle godine.',
          'Organizatori pozivaju sve zainteresovane da se prijave do kraja mjeseca.'] as sentences
),
series as (
  select d, n,
         (:days - d) * :per_day + n as id,
         case when d = 0
              then date_trunc('day', now()) + (now() - date_trunc('day', now())) * n / (:per_day + 1)
              else date_trunc('day', now()) - d * interval '1 day' + interval '1 day' * (n - 0.5) / :per_day
         end as created_at
  from generate_series(0, :days) as d, generate_series(1, :per_day) as n
),
titled as (
  select s.*, w.sentences,
         w.subjects[1 + (s.id * 7) % array_length(w.subjects, 1)] || ' ' ||
         w.verbs[1 + (s.id * 5) % array_length(w.verbs, 1)] || ' ' ||
         w.objects[1 + (s.id * 11) % array_length(w.objects, 1)] as title
  from series s, words w
),
slugged as (
  select t.*,
         trim(both '-' from regexp_replace(translate(lower(title), 'čćšžđ', 'ccszd'), '[^a-z0-9]+', '-', 'g')) as slug,
         1 + id % 6 as source_id
  from titled t
)
insert into articles (id, title, content, slug, original_url, source_id, created_at)
select id,
       title,
       case when id % 17 = 0 then 'Uskoro.'
            else sentences[1 + id % 8] || E'\n' || sentences[1 + (id + 3) % 8] || E'\n\n' ||
                 sentences[1 + (id + 5) % 8] || ' ' || sentences[1 + (id + 1) % 8] || E'\n\n' ||
                 sentences[1 + (id + 6) % 8]
       end,
       slug,
       case source_id
         when 1 then 'https://www.klix.ba/vijesti/bih/' || slug || '/' || id
         when 2 then 'https://srpskainfo.com/' || slug || '/'
         when 3 then 'https://www.bljesak.info/vijesti/' || slug || '/' || id
         when 4 then 'https://avaz.ba/vijesti/' || id || '/' || slug
         else 'https://davnopis.ba/arhiva/' || id
       end,
       source_id,
       created_at
from slugged;
