-- Schema of the whitelist database /etc/halvo/db/whlist.db.
-- Create a database with:  sqlite3 whlist.db < whlist.sql
-- Files the module lets run: programs, libraries and scripts.
CREATE TABLE IF NOT EXISTS exectl_whlist (
  path   TEXT NOT NULL UNIQUE,
  hash   TEXT NOT NULL,
  type   TEXT NOT NULL,
  exectl TEXT
);

-- Kernel modules the module lets load.
CREATE TABLE IF NOT EXISTS kmodpro_whlist (
  path   TEXT NOT NULL UNIQUE,
  hash   TEXT NOT NULL,
  type   TEXT NOT NULL,
  exectl TEXT
);

-- Files protected from change.
CREATE TABLE IF NOT EXISTS filepro_whlist (
  path    TEXT NOT NULL UNIQUE,
  hash    TEXT NOT NULL,
  type    TEXT NOT NULL,
  filepro TEXT
);

-- Labels to put back on files, read in the order of id.
CREATE TABLE IF NOT EXISTS exectl_whlist_vok (
  id     INTEGER PRIMARY KEY,
  path   TEXT,
  exectl TEXT
);

CREATE TABLE IF NOT EXISTS kmodpro_whlist_vok (
  id     INTEGER PRIMARY KEY,
  path   TEXT,
  exectl TEXT
);

CREATE TABLE IF NOT EXISTS filepro_whlist_vok (
  id      INTEGER PRIMARY KEY,
  path    TEXT,
  filepro TEXT
);

-- 1 when the whitelist is up to date; any other number from 0 on asks halvo-wlinit to rebuild it.
CREATE TABLE IF NOT EXISTS relabel_status (
  relabel INTEGER NOT NULL DEFAULT 0
);
INSERT INTO relabel_status (relabel) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM relabel_status);

-- Objects the module has recorded at run time; emptied when the whitelist is rebuilt.
CREATE TABLE IF NOT EXISTS objects_list (
  id     INTEGER PRIMARY KEY,
  path   TEXT,
  hash   TEXT,
  type   TEXT
);
