select 'a;b' /* c; */ from T -- note;
 where A = 1;
insert into T values ('it''s', "Q;");
/* a comment
 over lines */ commit;
