SET TERM ^ ;
create procedure P as
begin
  insert into T values (1);
end^
SET TERM ; ^
execute procedure P;
