create table T (A integer, B varchar(20));
commit work;
insert into T (A, B) values (1, 'one');
update T set B = null where A = 1;
rollback;
describe table T;
