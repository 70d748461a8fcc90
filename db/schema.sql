-- The articles table that the site reads; another program writes it.
create table if not exists articles (
  id bigint primary key,
  title text not null,
  content text not null,
  slug text not null,
  original_url text not null,
  source_id integer not null,
  created_at timestamp with time zone not null
);

-- The day listing selects one day's window of created_at.
create index if not exists articles_created_at on articles (created_at);
