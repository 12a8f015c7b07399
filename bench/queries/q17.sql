SELECT SUM(l_extendedprice) / 7.0 AS avg_yearly
FROM read_parquet('@DATA@/lineitem.parquet') l, read_parquet('@DATA@/part.parquet') p
WHERE p.p_partkey = l.l_partkey AND p.p_brand = 'Brand#23' AND p.p_container = 'MED BOX'
  AND l.l_quantity < (SELECT 0.2 * AVG(l2.l_quantity) FROM read_parquet('@DATA@/lineitem.parquet') l2
                      WHERE l2.l_partkey = p.p_partkey)
